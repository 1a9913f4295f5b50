// Service addresses: the one canonical form that every part of the client compares, stores and
// signs against (scheme "https", host, explicit non-default port, nothing else), and the origin
// of an address (scheme, host and effective port) that the transport's same-origin rule compares.
#pragma once

#include <QString>
#include <QUrl>

namespace hushwren {

// Trims the text and returns "https://host[:port]". A text that is not a complete address
// (no host, user information, a query, a fragment or a path other than "/") raises FormatError
// with the prompt "请输入完整服务地址，例如 " followed by `exampleServer` (the build's example
// when none is given); a scheme other than "https" raises the HTTPS message.
QString normalizeServer(const QString& text);
QString normalizeServer(const QString& text, const QString& exampleServer);

// "scheme://host:port" with the scheme and host in lower case and the port filled in from the
// scheme (443 for https and wss, 80 for http and ws); empty for an address without a host.
QString originOf(const QUrl& url);
inline QString originOf(const QString& address) { return originOf(QUrl(address)); }

inline constexpr const char* kServerPromptPrefix = "请输入完整服务地址，例如 ";
inline constexpr const char* kHttpsRequiredMessage = "服务地址必须使用 HTTPS；本机 HTTP 仅限显式开启的调试构建";

}  // namespace hushwren

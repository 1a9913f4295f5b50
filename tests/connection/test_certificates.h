// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
// generated once per test process, so that the tests' HTTPS servers are trusted only by the
// transports that are given the authority explicitly.
#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace hushwren::testing {

struct TestCertificates {
    QSslCertificate authority;
    QSslCertificate server;
    QSslKey serverKey;
    QString authorityFile;  // the authority in a PEM file of the test's temporary directory

    static const TestCertificates& get();
};

}  // namespace hushwren::testing

// The English form of the sentences that the chat engine and the services produce in Chinese only
// (status lines, error notices, gate messages). Called by every screen through its `appText` and by
// hushwren-cli before printing an engine sentence. Pure and thread-safe: one constant table built
// on first use, a few prefix and suffix rules for sentences composed around another sentence, and
// patterns for the sentences that carry a number. A text that nothing covers is returned unchanged.
#pragma once

#include <QString>

namespace hushwren {

// `text` as the user reads it. In Chinese (`english` false) the text is returned as it is, except
// for the retired product name in the update message; in English, its English form when one is
// known, else the text unchanged.
[[nodiscard]] QString translateSystemText(const QString& text, bool english);

}  // namespace hushwren

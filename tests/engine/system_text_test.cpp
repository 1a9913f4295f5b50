// translateSystemText: each rule of the translation with its exact English, the Chinese mode, and a
// scan of the sources of the protocol core, the services, the engine and the command-line client
// that fails when a sentence one of them can show has no English form.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QString>

#include "engine/system_text.h"

namespace hushwren {
namespace {

// Any Han character, CJK punctuation or full-width form: what no English text may keep.
bool hasCjk(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x3000 && u <= 0x303F) || (u >= 0x3400 && u <= 0x4DBF) ||
            (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) ||
            (u >= 0xFF00 && u <= 0xFFEF)) {
            return true;
        }
    }
    return false;
}

QString english(const std::string& text) {
    return translateSystemText(QString::fromStdString(text), true);
}

struct Case {
    const char* text;
    const char* expected;
};

TEST(SystemText, EnglishFollowsEachRule) {
    const Case cases[] = {
        // Whole sentences.
        {"请先连接服务", "Connect to the service first"},
        {"未开启", "Off"},
        {"已关闭", "Off"},
        {"已开启", "On"},
        {"每条消息请限制在4000字节以内", "Keep each message within 4,000 bytes"},
        {"邀请码包含访问密钥", "Invitations contain access keys"},
        {"Linux 版暂不提供系统推送；保持应用运行可同步，退出后重开补收",
         "Push notifications are not available on Linux; keep the app running to stay in sync, or "
         "reopen it to "
         "catch up"},
        {"本机数据库尚未打开", "The local database is not open yet"},
        // The update message under the retired product name.
        {"请更新云雀信后继续参与讨论。本机聊天记录和待发消息仍然保留。",
         "Update Hushwren to continue chatting. Local history and queued messages are preserved."},
        // Prefixes, with the rest translated on its own (or kept when nothing covers it).
        {"初始化失败：群密钥不可用", "Initialization failed: Group key unavailable"},
        {"无法验证当前参与政策，请联网重试。本机记录保留。安全凭证签名无效",
         "Unable to verify the current participation policy. Connect and try again. Local history is preserved. "
         "Invalid security credential signature"},
        {"初始化失败：没有规则的句子", "Initialization failed: 没有规则的句子"},
        {"初始化失败：FormatException: 邀请码已过期", "Initialization failed: Invitation expired"},
        {"已在本机退出，联网后会自动完成退群：请求过于频繁，稍后会自动重试",
         "Left locally; leaving will finish when connected: Too many requests; retrying shortly"},
        {"FormatException: 邀请码已过期", "Invitation expired"},
        {"Bad state: 请先配置服务", "Configure a service first"},
        {"请输入完整服务地址，例如 https://chat.example.org",
         "Enter a complete service URL, such as https://chat.example.org"},
        {"无法记录安全存储的选择：No space left on device",
         "Unable to record the secure storage choice: No space left on device"},
        // The queued-voice suffix after another sentence.
        {"语音已过期或暂时不可用；语音保留在待发队列，其他消息可以继续发送",
         "Voice message expired or temporarily unavailable; the voice message remains queued. "
         "Other messages can "
         "still be sent."},
        {"初始化失败：群密钥不可用；语音保留在待发队列，其他消息可以继续发送",
         "Initialization failed: Group key unavailable; the voice message remains queued. Other "
         "messages can still "
         "be sent."},
        // Sentences with a number.
        {"3 条消息未通过验证，已隔离；其他消息仍正常显示",
         "3 messages failed verification and were isolated. Other messages remain available."},
        {"12 条消息未通过验证，已隔离；其他消息仍正常同步",
         "12 messages failed verification and were isolated. Other messages remain available."},
        {"发现 2 条冲突消息，已以验证通过的云端暂存副本为准",
         "2 conflicting messages were replaced with verified relay copies."},
        {"服务返回了无法识别的响应（502）", "The service returned an unrecognized response (502)."},
        {"本机密钥文件无法创建目录：Permission denied",
         "Unable to create the folder of the local key file: Permission denied"},
        {"本机密钥文件无法设为仅本人可读：Operation not permitted",
         "Unable to make the local key file readable by you only: Operation not permitted"},
        {"本机密钥文件无法写入：No space left on device",
         "Unable to write the local key file: No space left on device"},
        // Near misses of the patterns, and texts that nothing covers, stay as they are.
        {"服务返回了无法识别的响应（abc）", "服务返回了无法识别的响应（abc）"},
        {"三 条消息未通过验证，已隔离；其他消息仍正常显示",
         "三 条消息未通过验证，已隔离；其他消息仍正常显示"},
        {"3 条消息未通过验证，已隔离；其他消息仍正常显示。",
         "3 条消息未通过验证，已隔离；其他消息仍正常显示。"},
        {"本机密钥文件无法删除：Permission denied", "本机密钥文件无法删除：Permission denied"},
        {"请先连接服务 ", "请先连接服务 "},
        {"这句话没有英文", "这句话没有英文"},
        {"Request timed out", "Request timed out"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(english(c.text).toStdString(), c.expected) << c.text;
    }
}

TEST(SystemText, ChineseKeepsEveryTextButTheRetiredProductName) {
    const char* unchanged[] = {
        "请先连接服务",
        "初始化失败：群密钥不可用",
        "FormatException: 邀请码已过期",
        "3 条消息未通过验证，已隔离；其他消息仍正常显示",
        "这句话没有英文",
        "Request timed out",
    };
    for (const char* text : unchanged) {
        EXPECT_EQ(translateSystemText(QString::fromUtf8(text), false), QString::fromUtf8(text))
            << text;
    }
    EXPECT_EQ(
        translateSystemText(
            QStringLiteral("请更新云雀信后继续参与讨论。本机聊天记录和待发消息仍然保留。"), false),
        QStringLiteral("请更新 Hushwren 后继续参与讨论。本机聊天记录和待发消息仍然保留。"));
}

// ---- Every sentence in the sources has an English form ----

struct Literal {
    std::string file;
    int line = 0;
    std::string text;
};

// The string literals of a C++ source, with adjacent literals joined as the compiler joins them.
// Comments, character literals and digit separators are skipped; raw strings are read whole.
std::vector<Literal> stringLiterals(const std::string& file, const std::string& source) {
    std::vector<Literal> literals;
    bool joinNext = false;
    int line = 1;
    std::size_t i = 0;
    const std::size_t n = source.size();
    auto isIdent = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    auto advance = [&](std::size_t to) {
        for (; i < to && i < n; ++i) {
            if (source[i] == '\n') ++line;
        }
    };
    auto addLiteral = [&](int startLine, std::string text) {
        if (joinNext && !literals.empty()) {
            literals.back().text += text;
        } else {
            literals.push_back({file, startLine, std::move(text)});
        }
        joinNext = true;
    };
    while (i < n) {
        const char c = source[i];
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            const auto end = source.find('\n', i);
            advance(end == std::string::npos ? n : end);
        } else if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            const auto end = source.find("*/", i + 2);
            advance(end == std::string::npos ? n : end + 2);
        } else if (c == '"') {
            const int startLine = line;
            std::string text;
            ++i;
            while (i < n && source[i] != '"') {
                if (source[i] == '\\' && i + 1 < n) {
                    const char e = source[i + 1];
                    text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                    advance(i + 2);
                } else {
                    text += source[i];
                    advance(i + 1);
                }
            }
            ++i;
            addLiteral(startLine, std::move(text));
        } else if (c == '\'') {
            joinNext = false;
            ++i;
            while (i < n && source[i] != '\'') advance(source[i] == '\\' ? i + 2 : i + 1);
            ++i;
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            joinNext = false;
            while (i < n && (isIdent(source[i]) || source[i] == '.' || source[i] == '\'')) ++i;
        } else if (isIdent(c)) {
            const std::size_t start = i;
            while (i < n && isIdent(source[i])) ++i;
            const std::string word = source.substr(start, i - start);
            const bool raw =
                word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
            if (raw && i < n && source[i] == '"') {
                const auto open = source.find('(', i);
                const std::string close = ")" + source.substr(i + 1, open - i - 1) + "\"";
                const auto end = source.find(close, open);
                const int startLine = line;
                std::string text = source.substr(open + 1, end - open - 1);
                advance(end + close.size());
                addLiteral(startLine, std::move(text));
            } else if (!(i < n && (source[i] == '"' || source[i] == '\'') &&
                         (word == "u8" || word == "u" || word == "U" || word == "L"))) {
                joinNext = false;
            }
        } else {
            if (std::isspace(static_cast<unsigned char>(c)) == 0) joinNext = false;
            advance(i + 1);
        }
    }
    return literals;
}

// Pieces of sentences that the code composes around another sentence, a number or the operating
// system's reason for a failure. Each composition is given as the user meets it; it must translate
// in full, and each piece must still occur in the sources.
struct Composition {
    std::vector<std::string> pieces;
    std::string example;
};
const Composition kCompositions[] = {
    {{"初始化失败："}, "初始化失败：群密钥不可用"},
    {{"已在本机退出，联网后会自动完成退群："},
     "已在本机退出，联网后会自动完成退群：请求过于频繁，稍后会自动重试"},
    {{"；语音保留在待发队列，其他消息可以继续发送"},
     "连接超时，消息已保存在本机，联网后会重试；语音保留在待发队列，其他消息可以继续发送"},
    {{"发现 ", " 条冲突消息，已以验证通过的云端暂存副本为准"},
     "发现 2 条冲突消息，已以验证通过的云端暂存副本为准"},
    {{" 条消息未通过验证，已隔离；其他消息仍正常同步"},
     "7 条消息未通过验证，已隔离；其他消息仍正常同步"},
    {{" 条消息未通过验证，已隔离；其他消息仍正常显示"},
     "7 条消息未通过验证，已隔离；其他消息仍正常显示"},
    {{"服务返回了无法识别的响应（", "）"}, "服务返回了无法识别的响应（418）"},
    {{"请输入完整服务地址，例如 "}, "请输入完整服务地址，例如 https://chat.example.org"},
    {{"无法记录安全存储的选择："}, "无法记录安全存储的选择：Read-only file system"},
    {{"本机密钥文件无法", "：", "创建目录"}, "本机密钥文件无法创建目录：Permission denied"},
    {{"创建"}, "本机密钥文件无法创建：Permission denied"},
    {{"读取"}, "本机密钥文件无法读取：Input/output error"},
    {{"写入"}, "本机密钥文件无法写入：No space left on device"},
    {{"替换"}, "本机密钥文件无法替换：Permission denied"},
    {{"设为仅本人可读"}, "本机密钥文件无法设为仅本人可读：Operation not permitted"},
};

// Names and labels that are no messages: shown as they are, or with an English form of their own.
const std::set<std::string> kLabels = {
    "临时·",
    "旧ID·",
    "已过期 ID",   // temporary ID labels beside messages
    "匿名成员",    // the display name of the device's own member rows
    "邀请的群聊",  // the name of a space joined by a compact invite
    "新消息",
    "打开",  // desktop notice words; the notice service picks the English ones
    // emoji categories; the catalog holds the English name beside each
    "表情与情感",
    "人物与手势",
    "动物与自然",
    "食物与饮品",
    "旅行与地点",
    "活动与运动",
    "物品",
    "符号",
    "旗帜",
};

TEST(SystemText, EverySentenceOfTheEngineAndServicesHasAnEnglishForm) {
    namespace fs = std::filesystem;
    const fs::path root(HUSHWREN_SOURCE_DIR);
    std::set<std::string> pieces;
    for (const auto& composition : kCompositions) {
        pieces.insert(composition.pieces.begin(), composition.pieces.end());
        const QString shown = english(composition.example);
        EXPECT_FALSE(hasCjk(shown)) << composition.example << " -> " << shown.toStdString();
        for (const auto& piece : composition.pieces) {
            EXPECT_NE(composition.example.find(piece), std::string::npos) << piece;
        }
    }

    std::vector<std::string> untranslated;
    std::set<std::string> seen;
    int sentences = 0;
    for (const char* folder : {"core", "services", "engine", "cli"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            // The translation table itself.
            if (entry.path().filename() == "system_text.cpp") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream source;
            source << in.rdbuf();
            const std::string file = fs::relative(entry.path(), root).string();
            for (const auto& literal : stringLiterals(file, source.str())) {
                if (!hasCjk(QString::fromStdString(literal.text))) continue;
                seen.insert(literal.text);
                if (pieces.contains(literal.text) || kLabels.contains(literal.text)) continue;
                ++sentences;
                const QString shown = english(literal.text);
                if (hasCjk(shown)) {
                    untranslated.push_back(literal.file + ":" + std::to_string(literal.line) +
                                           "  \"" + literal.text + "\" -> \"" +
                                           shown.toStdString() + "\"");
                }
            }
        }
    }
    // The scan read the sources (a wrong root would find nothing and prove nothing).
    EXPECT_GT(sentences, 150);
    std::string report;
    for (const auto& line : untranslated) report += line + "\n";
    EXPECT_TRUE(untranslated.empty()) << "Sentences without an English form:\n" << report;
    // Both lists name only what the sources still hold.
    for (const auto& piece : pieces)
        EXPECT_TRUE(seen.contains(piece)) << "no longer in the sources: " << piece;
    for (const auto& label : kLabels)
        EXPECT_TRUE(seen.contains(label)) << "no longer in the sources: " << label;
}

}  // namespace
}  // namespace hushwren

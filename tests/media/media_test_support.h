// Helpers of the media tests: a search of a folder for plain
// audio, and expectations on how a task fails.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QDirIterator>
#include <QFile>
#include <QString>

#include "core/bytes.h"
#include "core/errors.h"
#include "services/connection/service_errors.h"
#include "services/voice/voice_wav.h"
#include "tests/support/await_task.h"
#include "tests/voice/voice_signals.h"

namespace hushwren::testing {

using test::toneWav;

// Whether any file below the folder contains the samples of the WAV (its first 4,096 bytes after
// the header).
inline bool folderHolds(const QString& folder, ByteView wav) {
    // The 44-byte header is skipped, and at most 4,096 sample bytes are searched for. For example,
    // a WAV of 1,044 bytes gives a window of 1,000 bytes.
    const auto first = wav.begin() + 44;
    const auto last = first + std::min<std::ptrdiff_t>(4096, static_cast<std::ptrdiff_t>(wav.size()) - 44);
    // Hidden files and subfolders are searched too, so plain audio cannot hide in leftover or part
    // files. Files that cannot be opened are skipped rather than failing the search.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray content = file.readAll();
        if (std::search(content.begin(), content.end(), first, last,
                        [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }) != content.end()) {
            return true;
        }
    }
    return false;
}

// Passes only if awaiting the task throws E with exactly this message. Success, or any other
// std::exception, each add a failure tagged with the label. An exception not derived from
// std::exception propagates.
template <typename E, typename T>
void expectFailure(QCoro::Task<T>&& task, const std::string& message, const std::string& label) {
    try {
        await(std::move(task));
        ADD_FAILURE() << label << ": no failure, expected " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message) << label;
    } catch (const std::exception& e) {
        ADD_FAILURE() << label << ": other failure " << e.what() << ", expected " << message;
    }
}

template <typename T>
void expectFormatError(QCoro::Task<T>&& task, const std::string& message, const std::string& label = {}) {
    expectFailure<FormatError>(std::move(task), message, label);
}

template <typename T>
void expectStateError(QCoro::Task<T>&& task, const std::string& message, const std::string& label = {}) {
    expectFailure<StateError>(std::move(task), message, label);
}

// Compares the service's error code and HTTP status, not the message text.
template <typename T>
void expectApiError(QCoro::Task<T>&& task, const std::string& code, int status) {
    try {
        await(std::move(task));
        ADD_FAILURE() << "no failure, expected " << code;
    } catch (const ApiException& e) {
        EXPECT_EQ(e.code(), code) << e.what();
        EXPECT_EQ(e.status(), status) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other failure " << e.what() << ", expected " << code;
    }
}

}  // namespace hushwren::testing

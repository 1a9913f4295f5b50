// hushwren-cli: the headless Hushwren client (see cli_app.h).
#include <iostream>

#include <QCoreApplication>
#include <QTimer>

#include "cli/hushwren-cli/cli_app.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Hushwren"));
    QStringList words = QCoreApplication::arguments();
    // parse expects the words after the program name.
    words.removeFirst();
    hushwren::cli::Arguments arguments;
    try {
        arguments = hushwren::cli::CliApp::parse(words);
    } catch (const hushwren::cli::UsageError& e) {
        // Usage errors exit with 2 before any controller is created.
        std::cerr << "hushwren-cli: " << e.what() << "\n" << hushwren::cli::CliApp::usage().toStdString();
        return 2;
    }
    hushwren::cli::CliApp app(std::move(arguments));
    // Stays 1 if the event loop ends before run has set a result.
    int exitCode = 1;
    // The parameters are copied into the coroutine frame, so they remain valid after the lambda
    // object itself is gone.
    auto run = [](hushwren::cli::CliApp* app, int* exitCode) -> QCoro::Task<void> {
        *exitCode = co_await app->run();
        QCoreApplication::exit(*exitCode);
    };
    // Starts the command once exec is running the event loop; exit then ends exec with the
    // command's code.
    QTimer::singleShot(0, [&] { run(&app, &exitCode); });
    QCoreApplication::exec();
    return exitCode;
}

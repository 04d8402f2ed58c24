#include <QCoreApplication>

#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // A child that dies mid-test must give a failed step, not a SIGPIPE for the whole run.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork at the statement, so the child shares the parent's temporary folders.
    // Every test joins the threads it starts, so nothing else runs at the fork.
    GTEST_FLAG_SET(death_test_style, "fast");
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

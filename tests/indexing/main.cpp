#include <gtest/gtest.h>

#include <stdlib.h>

#include <QCoreApplication>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    // The saved login is protected with a key file of this test run, never the user's keyring.
    std::string config = (std::filesystem::temp_directory_path() / "kivo-crawler-test-XXXXXX").string();
    if (!mkdtemp(config.data())) return 2;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    int code = 0;
    {
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    std::error_code ec;
    std::filesystem::remove_all(config, ec);
    return code;
}

// The SAS emoji names: every index of the table has its Russian name; outside it the library's
// description stays.
#include <gtest/gtest.h>

#include <set>

#include "security/sas_emoji_names.h"

namespace {

using kivo::security::kSasEmojiNames;
using kivo::security::sas_emoji_name;

TEST(SasEmojiNames, TableByIndex) {
    struct Case {
        int index;
        const char* name;
    };
    const Case cases[] = {{0, "Собака"},         {8, "Панда"},    {34, "Гаечный ключ"}, {36, "Палец вверх"},
                          {38, "Песочные часы"}, {53, "Самолёт"}, {59, "Колокольчик"},  {63, "Булавка"}};
    for (const auto& c : cases) EXPECT_EQ(sas_emoji_name(c.index, "English"), c.name) << c.index;
    std::set<std::string_view> distinct(kSasEmojiNames.begin(), kSasEmojiNames.end());
    EXPECT_EQ(distinct.size(), 64u);
    for (auto name : kSasEmojiNames) EXPECT_FALSE(name.empty());
}

TEST(SasEmojiNames, OutsideTheTableKeepsTheDescription) {
    EXPECT_EQ(sas_emoji_name(64, "Pin"), "Pin");
    EXPECT_EQ(sas_emoji_name(-1, "Dog"), "Dog");
    EXPECT_EQ(sas_emoji_name(1000, ""), "");
}

}  // namespace

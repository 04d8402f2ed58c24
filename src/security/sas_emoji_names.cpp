/*
 * Gives the Russian label of an emoji by its position in a fixed table, or the caller's
 * description when the table has no such position.
 */
#include "security/sas_emoji_names.h"

namespace kivo::security {

// The position is the key: 0 is "Собака", 47 is "Ключ", 63 is "Булавка". Moving an entry would put
// a wrong name under an emoji that the person is comparing.
const std::array<std::string_view, 64> kSasEmojiNames = {
    "Собака",  "Кошка",    "Лев",          "Лошадь",      "Единорог",    "Свинья",   "Слон",          "Кролик",
    "Панда",   "Петух",    "Пингвин",      "Черепаха",    "Рыба",        "Осьминог", "Бабочка",       "Цветок",
    "Дерево",  "Кактус",   "Гриб",         "Глобус",      "Луна",        "Облако",   "Огонь",         "Банан",
    "Яблоко",  "Клубника", "Кукуруза",     "Пицца",       "Торт",        "Сердце",   "Улыбка",        "Робот",
    "Шляпа",   "Очки",     "Гаечный ключ", "Санта",       "Палец вверх", "Зонт",     "Песочные часы", "Часы",
    "Подарок", "Лампочка", "Книга",        "Карандаш",    "Скрепка",     "Ножницы",  "Замок",         "Ключ",
    "Молоток", "Телефон",  "Флаг",         "Поезд",       "Велосипед",   "Самолёт",  "Ракета",        "Кубок",
    "Мяч",     "Гитара",   "Труба",        "Колокольчик", "Якорь",       "Наушники", "Папка",         "Булавка",
};

std::string sas_emoji_name(int index, std::string_view description) {
    // The sign is tested before the cast, since -1 would turn into a huge size_t; 64 is already
    // outside.
    if (index >= 0 && index < static_cast<int>(kSasEmojiNames.size()))
        return std::string(kSasEmojiNames[static_cast<std::size_t>(index)]);
    return std::string(description);
}

}  // namespace kivo::security

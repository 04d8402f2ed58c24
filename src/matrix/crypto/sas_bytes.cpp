/*
 * Turns key agreement output into what users compare and builds the strings both devices must
 * agree on. sas_info() supplies the info for deriving the shared bytes, which sas_emoji() or
 * sas_decimals() cut into small numbers from the most significant bit down. sas_mac_info() and
 * sas_commitment() serve the MAC and commitment steps. The functions keep no state; their results
 * depend only on their arguments and the constant emoji table.
 */
#include "matrix/crypto/sas_bytes.h"

#include "matrix/core/canonical_json.h"
#include "matrix/crypto/olm/utility.h"

namespace mx::crypto {

namespace {

// Symbols carry U+FE0F where the shared table has it, so both sides show the same glyph.
constexpr SasEmoji kTable[64] = {
    {0, "🐶", "Dog"},           {1, "🐱", "Cat"},
    {2, "🦁", "Lion"},       {3, "🐎", "Horse"},
    {4, "🦄", "Unicorn"},    {5, "🐷", "Pig"},
    {6, "🐘", "Elephant"},      {7, "🐰", "Rabbit"},
    {8, "🐼", "Panda"},         {9, "🐓", "Rooster"},
    {10, "🐧", "Penguin"},      {11, "🐢", "Turtle"},
    {12, "🐟", "Fish"},         {13, "🐙", "Octopus"},
    {14, "🦋", "Butterfly"}, {15, "🌷", "Flower"},
    {16, "🌳", "Tree"},         {17, "🌵", "Cactus"},
    {18, "🍄", "Mushroom"},     {19, "🌏", "Globe"},
    {20, "🌙", "Moon"},         {21, "☁️", "Cloud"},
    {22, "🔥", "Fire"},         {23, "🍌", "Banana"},
    {24, "🍎", "Apple"},        {25, "🍓", "Strawberry"},
    {26, "🌽", "Corn"},         {27, "🍕", "Pizza"},
    {28, "🎂", "Cake"},         {29, "❤️", "Heart"},
    {30, "😀", "Smiley"},       {31, "🤖", "Robot"},
    {32, "🎩", "Hat"},          {33, "👓", "Glasses"},
    {34, "🔧", "Spanner"},      {35, "🎅", "Santa"},
    {36, "👍", "Thumbs Up"},    {37, "☂️", "Umbrella"},
    {38, "⌛", "Hourglass"},    {39, "⏰", "Clock"},
    {40, "🎁", "Gift"},         {41, "💡", "Light Bulb"},
    {42, "📕", "Book"},         {43, "✏️", "Pencil"},
    {44, "📎", "Paperclip"},    {45, "✂️", "Scissors"},
    {46, "🔒", "Lock"},         {47, "🔑", "Key"},
    {48, "🔨", "Hammer"},       {49, "☎️", "Telephone"},
    {50, "🏁", "Flag"},         {51, "🚂", "Train"},
    {52, "🚲", "Bicycle"},      {53, "✈️", "Aeroplane"},
    {54, "🚀", "Rocket"},       {55, "🏆", "Trophy"},
    {56, "⚽", "Ball"},         {57, "🎸", "Guitar"},
    {58, "🎺", "Trumpet"},      {59, "🔔", "Bell"},
    {60, "⚓", "Anchor"},       {61, "🎧", "Headphones"},
    {62, "📁", "Folder"},       {63, "📌", "Pin"},
};

}  // namespace

// The span refers to a constant with static storage, so it stays valid for the whole run.
std::span<const SasEmoji> sas_emoji_table() { return kTable; }

// Both devices must name the same party as starter, whichever side they are on, or their bytes
// will differ. The shape is prefix|user|device|key|user|device|key|flow_id.
std::string sas_info(const SasParty& starter, const SasParty& acceptor, std::string_view flow_id) {
    std::string info = "MATRIX_KEY_VERIFICATION_SAS|";
    for (const SasParty* p : {&starter, &acceptor}) {
        info += p->user_id + "|" + p->device_id + "|" + p->public_key + "|";
    }
    info += flow_id;
    return info;
}

std::array<SasEmoji, 7> sas_emoji(std::span<const std::uint8_t> bytes) {
    std::uint64_t bits = 0;
    // Packs six bytes big-endian into the low 48 bits; a missing byte counts as zero, so short
    // input is not read past its end.
    for (std::size_t i = 0; i < 6; ++i) bits = (bits << 8) | (i < bytes.size() ? bytes[i] : 0);
    std::array<SasEmoji, 7> out{};
    // The shifts run 42, 36, down to 6, leaving the last 6 of the 48 bits unused. Bytes 0x04 0x20
    // begin 000001 000010, which gives indices 1 and 2, Cat and Lion. The mask keeps the index
    // within 0 to 63.
    for (int i = 0; i < 7; ++i) out[static_cast<std::size_t>(i)] = kTable[(bits >> (48 - 6 * (i + 1))) & 63];
    return out;
}

std::array<std::uint16_t, 3> sas_decimals(std::span<const std::uint8_t> bytes) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 5; ++i) bits = (bits << 8) | (i < bytes.size() ? bytes[i] : 0);
    std::array<std::uint16_t, 3> out{};
    // The shifts are 27, 14 and 1, so the lowest of the 40 bits is dropped. Bytes 00 08 00 00 00
    // give 1, 0, 0 and so 1001, 1000, 1000. The largest result is 8191 + 1000 = 9191, always four
    // digits.
    for (int i = 0; i < 3; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(((bits >> (40 - 13 * (i + 1))) & 0x1fff) + 1000);
    return out;
}

// Joins the parts without separators, unlike sas_info. The sender comes first, so the order
// depends on who made the MAC, not on who started.
std::string sas_mac_info(std::string_view sender_user, std::string_view sender_device, std::string_view receiver_user,
                         std::string_view receiver_device, std::string_view flow_id, std::string_view key_id) {
    std::string info = "MATRIX_KEY_VERIFICATION_MAC";
    for (std::string_view part : {sender_user, sender_device, receiver_user, receiver_device, flow_id, key_id})
        info += part;
    return info;
}

Result<std::string> sas_commitment(std::string_view public_key, const json& start_content) {
    // Canonical form makes the hash independent of member order and spacing in the JSON. The
    // public key is hashed as its text, not decoded.
    auto canonical = canonical_json(start_content);
    if (!canonical) return std::unexpected(canonical.error());
    std::string input(public_key);
    input += *canonical;
    return olm::sha256_base64(input);
}

}  // namespace mx::crypto

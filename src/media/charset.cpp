/*
 * Turns the bytes of an HTML page into UTF-8. The encoding is taken from a byte order mark, then
 * from the charset in the content type, then from a charset named near the start of the page, and
 * is UTF-8 when none of these gives one. A label found in the header or page goes through a table
 * to an ICU converter name, and convert() does the work with that converter. Nothing here reports
 * an error: unknown labels and failed conversions fall back to reading the bytes as UTF-8 with
 * invalid parts repaired.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include "core/utf8.h"
#include "media/page_head.h"

namespace kivo::media {
namespace {

// Labels of the WHATWG Encoding Standard that pages use, mapped to ICU converter names.
const std::map<std::string, const char*, std::less<>>& label_table() {
    // Built once, on the first call, and only read afterwards. Keys must be lower case, because
    // encoding_for() lowers a label before the lookup and an entry with a capital would never
    // match.
    static const std::map<std::string, const char*, std::less<>> table = [] {
        std::map<std::string, const char*, std::less<>> t;
        auto add = [&t](const char* icu, std::initializer_list<const char*> labels) {
            // emplace() keeps the first entry, so a label listed twice stays with the earlier
            // converter.
            for (const char* l : labels) t.emplace(l, icu);
        };
        add("UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"});
        add("ibm866", {"866", "cp866", "csibm866", "ibm866"});
        add("ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                           "iso_8859-2:1987", "l2", "latin2"});
        add("ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                           "iso_8859-3:1988", "l3", "latin3"});
        add("ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                           "iso_8859-4:1988", "l4", "latin4"});
        add("ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                           "iso_8859-5", "iso_8859-5:1988"});
        add("ISO-8859-6",
            {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
             "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"});
        add("ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                           "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"});
        // Visual and logical Hebrew share a converter: they differ in the order of the text, not
        // in what the bytes mean.
        add("ISO-8859-8",
            {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
             "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical"});
        add("ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"});
        add("ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"});
        add("ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"});
        add("ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
        add("ISO-8859-16", {"iso-8859-16"});
        add("KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
        add("KOI8-U", {"koi8-ru", "koi8-u"});
        add("macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"});
        // The ISO and TIS names for Thai are read as the Windows code page, which adds characters
        // to them.
        add("windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"});
        add("windows-1250", {"cp1250", "windows-1250", "x-cp1250"});
        add("windows-1251", {"cp1251", "windows-1251", "x-cp1251"});
        // ASCII and Latin-1 labels mean windows-1252 on the web. Byte 0x93 in a page marked
        // "iso-8859-1" thus becomes an opening curly quote and not a control character.
        add("windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                             "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                             "us-ascii", "windows-1252", "x-cp1252"});
        add("windows-1253", {"cp1253", "windows-1253", "x-cp1253"});
        add("windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
                             "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"});
        add("windows-1255", {"cp1255", "windows-1255", "x-cp1255"});
        add("windows-1256", {"cp1256", "windows-1256", "x-cp1256"});
        add("windows-1257", {"cp1257", "windows-1257", "x-cp1257"});
        add("windows-1258", {"cp1258", "windows-1258", "x-cp1258"});
        add("x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"});
        // Pages marked gb2312 are read as GBK, which contains that set and more.
        add("GBK",
            {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"});
        add("GB18030", {"gb18030"});
        add("Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
        add("EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
        add("ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"});
        add("Shift_JIS",
            {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"});
        add("EUC-KR", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
                       "ksc5601", "ksc_5601", "windows-949"});
        add("UTF-16BE", {"unicodefffe", "utf-16be"});
        // Plain "utf-16" means little-endian. A page with a byte order mark does not get as far as
        // this table.
        add("UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"});
        return t;
    }();
    return table;
}

// " Latin1 " is trimmed and lowered to "latin1" and gives "windows-1252"; a label not in the table
// gives "UTF-8". The result points to a string literal, so it stays valid after the label is gone.
const char* encoding_for(std::string_view label) {
    while (!label.empty() && std::isspace(static_cast<unsigned char>(label.front()))) label.remove_prefix(1);
    while (!label.empty() && std::isspace(static_cast<unsigned char>(label.back()))) label.remove_suffix(1);
    std::string lower(label);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto& table = label_table();
    const auto it = table.find(lower);
    return it == table.end() ? "UTF-8" : it->second;
}

std::optional<std::string> label_from_header(std::string_view content_type) {
    const auto at = content_type.find("charset=");
    if (at == std::string_view::npos) return std::nullopt;
    // 8 is the length of "charset=".
    std::string_view rest = content_type.substr(at + 8);
    // The value ends where a second "charset=" begins: "charset=koi8-r charset=utf-8" gives
    // "koi8-r" once the space is trimmed.
    if (const auto again = rest.find("charset="); again != std::string_view::npos) rest = rest.substr(0, again);
    // Quotes are trimmed along with spaces, so a quoted value gives the bare label.
    auto trim = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\''; };
    while (!rest.empty() && trim(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && trim(rest.back())) rest.remove_suffix(1);
    return std::string(rest);
}

// One scan serves both forms of the meta tag: <meta charset="KOI8-R"> gives "koi8-r", and so does
// content="text/html; charset=koi8-r". Only the first "charset" in the window is looked at; if no
// "=" and value follow it, the page counts as unlabelled.
std::optional<std::string> label_from_page(std::string_view page) {
    // The repair may change the length of the text, so the offsets below belong to this window and
    // not to the page.
    std::string window = kivo::utf8::to_valid(page.substr(0, std::min<std::size_t>(page.size(), 4096)));
    for (char& c : window) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = window.find("charset");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 7;
    // The bound is tested before the character is read, so the skipping loops stop at the end of a
    // window that is cut off in the middle of a tag.
    auto space = [&](std::size_t k) {
        return k < window.size() && std::isspace(static_cast<unsigned char>(window[k]));
    };
    while (space(i)) ++i;
    if (i >= window.size() || window[i] != '=') return std::nullopt;
    ++i;
    while (space(i)) ++i;
    while (i < window.size() && (window[i] == '"' || window[i] == '\'')) ++i;
    const std::size_t start = i;
    // A quote, a semicolon or ">" ends the label. So does a colon, which shortens
    // "iso_8859-1:1987" to "iso_8859-1"; the table has both, with the same converter.
    while (i < window.size() &&
           (std::isalnum(static_cast<unsigned char>(window[i])) || window[i] == '-' || window[i] == '_'))
        ++i;
    if (i == start) return std::nullopt;
    return window.substr(start, i - start);
}

// Every malformed sequence becomes U+FFFD, whatever the converter's own substitute is.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
    // The higher reasons are ICU's notices that the converter is being reset, closed or cloned,
    // when no text may be written. For the others the error must be cleared, since ICU takes an
    // error left standing as an order to stop converting.
    if (reason > UCNV_IRREGULAR) return;
    *err = U_ZERO_ERROR;
    const UChar fffd = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

std::string convert(std::string_view bytes, const char* encoding) {
    // Compared as text, since comparing two const char* would compare addresses. UTF-8 needs no
    // converter.
    if (std::string_view(encoding) == "UTF-8") return kivo::utf8::to_valid(bytes);
    UErrorCode err = U_ZERO_ERROR;
    // The pointer closes the converter on every way out of the function.
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(encoding, &err), &ucnv_close);
    // ICU can be built without some converters, so a name from the table may still fail to open.
    if (U_FAILURE(err) || !conv) return kivo::utf8::to_valid(bytes);
    // Must come before the conversion below, which uses the callback set on this converter.
    ucnv_setToUCallBack(conv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &err);
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), err);
    if (U_FAILURE(err)) return kivo::utf8::to_valid(bytes);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string decode_html_charset(std::string_view page, std::string_view content_type) {
    // A byte order mark outranks the header and the page. It is cut off so that it does not turn
    // up as U+FEFF at the start of the text.
    if (page.starts_with("\xEF\xBB\xBF")) return convert(page.substr(3), "UTF-8");
    if (page.starts_with("\xFF\xFE")) return convert(page.substr(2), "UTF-16LE");
    if (page.starts_with("\xFE\xFF")) return convert(page.substr(2), "UTF-16BE");
    std::optional<std::string> label = label_from_header(content_type);
    // A charset in the header settles the matter even when its label is unknown: the page is then
    // read as UTF-8 and its own tag is not consulted.
    if (!label && content_type.find("charset=") == std::string_view::npos) label = label_from_page(page);
    return convert(page, label ? encoding_for(*label) : "UTF-8");
}

}  // namespace kivo::media

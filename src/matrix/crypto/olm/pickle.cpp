/*
 * Puts libolm pickles into a small JSON envelope and takes them out again. The two functions
 * mirror each other, so a change to the member names or the version must be made in both.
 */
#include "matrix/crypto/olm/pickle.h"

#include <nlohmann/json.hpp>

#include "matrix/core/random.h"

namespace mx::olm {

SecretString wrap_pickle(std::string_view object, const SecretString& pickle) {
    // Written by hand: a json value would leave copies of the pickle in unwiped memory.
    SecretString out;
    out.append(R"({"backend":"libolm","object":")");
    // The name goes in unescaped, so it must be a plain word without quotes or backslashes.
    out.append(object);
    out.append(R"(","v":)");
    out.append(std::to_string(kPickleVersion));
    out.append(R"(,"pickle":")");
    out.append(pickle.view());  // libolm pickles are base64: nothing to escape
    out.append("\"}");
    return out;
}

// Checks backend, object and version before touching the pickle, so the error names the first
// mismatch.
Result<SecretString> unwrap_pickle(std::string_view object, std::string_view envelope) {
    auto bad = [&](std::string why) {
        return fail(crypto_error(CryptoError::Other, "stored " + std::string(object) + ": " + why));
    };
    nlohmann::json doc = nlohmann::json::parse(envelope, nullptr, false);
    if (!doc.is_object()) return bad("not a pickle envelope");
    // A missing or non-string member reads as empty, so an absent backend is refused like an
    // unknown one.
    auto str = [&](const char* key) -> std::string {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (str("backend") != "libolm") return bad("unknown backend");
    if (str("object") != object) return bad("wrong object type");
    auto v = doc.find("v");
    if (v == doc.end() || !v->is_number_integer()) return bad("no version");
    // Only newer versions are refused: with kPickleVersion at 1, 2 fails and 1 passes.
    if (v->get<int>() > kPickleVersion) return bad("newer pickle version");
    auto p = doc.find("pickle");
    if (p == doc.end() || !p->is_string()) return bad("no pickle");
    // Binds to the string inside doc, so no further copy of the pickle is made here.
    auto& text = p->get_ref<std::string&>();
    return SecretString::take(text);
}

SecretBytes new_pickle_key() { return SecretBytes::take(random_bytes(kPickleKeySize)); }

}  // namespace mx::olm

#pragma once
// The chat-folder document kept in account data "chat.kivo.folders", the local cache file's content,
// and the edits that change the folders. Plain values and pure functions; no input or output.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kivo::folders {

using Json = nlohmann::ordered_json;

struct ChatFolder {
    std::string id;
    std::string name;                // may come from another client: views show it as plain text
    std::set<std::string> room_ids;  // std::string orders by unsigned bytes
    // Members written by other clients; kept so that writing the document back loses nothing.
    Json extra = Json::object();

    bool operator==(const ChatFolder&) const = default;
};

struct FolderDocument {
    std::uint32_t version = 1;
    std::vector<ChatFolder> folders;
    Json extra = Json::object();

    bool operator==(const FolderDocument&) const = default;
};

struct Edit {
    struct Create {
        ChatFolder folder;
        bool operator==(const Create&) const = default;
    };
    struct Rename {
        std::string id;
        std::string name;
        bool operator==(const Rename&) const = default;
    };
    struct Delete {
        std::string id;
        bool operator==(const Delete&) const = default;
    };
    struct Membership {
        std::string id;
        std::string room_id;
        bool included = false;
        bool operator==(const Membership&) const = default;
    };
    struct Move {
        std::string id;
        std::string target;
        bool after = false;
        bool operator==(const Move&) const = default;
    };
    using Value = std::variant<Create, Rename, Delete, Membership, Move>;

    Value value;

    // Applies the edit to the folder list in place. An edit that does not fit leaves it as it was.
    static void apply(const Edit& edit, FolderDocument& document);

    bool operator==(const Edit&) const = default;
};

struct Cache {
    FolderDocument document;    // pending edits already applied
    std::vector<Edit> pending;  // oldest first
    // The account that wrote the file ("user_id"); empty in files written before it was recorded.
    // Two ids can share one file name, so a reader checks it.
    std::string owner;

    bool operator==(const Cache&) const = default;
};

// Reads the account-data content; refuses another version or repeated folder ids with
// "неизвестный формат папок", and a malformed text with the reader's error.
Result<FolderDocument> parse_folder_document(std::string_view bytes);

// Reads the cache file's text under the same rules; version and ids are not checked. The owner is
// optional.
Result<Cache> parse_folder_cache(std::string_view bytes);

// Whether a typed folder name may be used: non-blank, at most 64 code points after trimming, and
// unlike every other folder's name ignoring case. `exclude` is the folder being renamed.
bool check_folder_name(const FolderDocument& document, std::string_view name, std::optional<std::string_view> exclude);

// Compact JSON, plain UTF-8, members in a fixed order.
std::string serialize_folder_document(const FolderDocument& document);
std::string serialize_folder_cache(const Cache& cache);

}  // namespace kivo::folders

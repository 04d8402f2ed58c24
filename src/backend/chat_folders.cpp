#include "backend/chat_folders.h"

#include "backend/checked_write.h"
#include "core/result_task.h"
#include "matrix/client/account.h"

namespace kivo::backend {

namespace {

// Account data has no compare-and-set: a session that read before our write and writes after it
// drops our edits. Checking what the server holds after each upload and writing again catches the
// writes that land before that check; the bound keeps two sessions from trading writes forever.
constexpr int kUploadRounds = 3;

// The server's document, or an empty one when there is none.
QCoro::Task<Result<folders::FolderDocument>> fetch_document(std::shared_ptr<mx::Client> client) {
    auto fetching = client->account().fetch_account_data(kFoldersType);
    auto content = co_await std::move(fetching);
    if (!content) co_return std::unexpected(content.error());
    if (!*content) co_return folders::FolderDocument{};
    co_return folders::parse_folder_document((*content)->dump());
}

QCoro::Task<Result<void>> upload_document(std::shared_ptr<mx::Client> client, const folders::FolderDocument& document) {
    nlohmann::ordered_json body;
    try {
        body = nlohmann::ordered_json::parse(folders::serialize_folder_document(document));
    } catch (const std::exception& e) {
        co_return fail(Error(e.what()));
    }
    auto user = client->user_id();
    if (!user) co_return fail("нет сессии");
    // Reporting an upload that never happened would make the caller drop its pending edits.
    auto uploading = checked_write(client, mx::http::Method::Put,
                                   mx::http::Endpoint::client_v3({"user", user->str(), "account_data", kFoldersType}),
                                   std::move(body));
    co_return co_await std::move(uploading);
}

}  // namespace

QCoro::Task<Result<folders::FolderDocument>> update_chat_folders(std::shared_ptr<mx::Client> client,
                                                                 std::vector<folders::Edit> edits) {
    auto fetching = fetch_document(client);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return fetched;
    folders::FolderDocument document = std::move(*fetched);
    if (edits.empty()) co_return document;
    for (const auto& edit : edits) folders::Edit::apply(edit, document);
    for (int round = 1;; ++round) {
        auto uploading = upload_document(client, document);
        auto uploaded = co_await std::move(uploading);
        if (!uploaded) co_return std::unexpected(uploaded.error());
        // The edits are on the server now; a failed check only leaves the race unexamined.
        auto checking = fetch_document(client);
        auto now = co_await std::move(checking);
        if (!now || *now == document || round == kUploadRounds) co_return document;
        // Someone wrote over ours: their document with our edits again.
        document = std::move(*now);
        for (const auto& edit : edits) folders::Edit::apply(edit, document);
    }
}

}  // namespace kivo::backend

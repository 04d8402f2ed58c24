#include "backend/chat_folders.h"

#include "backend/checked_write.h"
#include "core/result_task.h"
#include "matrix/client/account.h"

namespace kivo::backend {

QCoro::Task<Result<folders::FolderDocument>> update_chat_folders(std::shared_ptr<mx::Client> client,
                                                                 std::vector<folders::Edit> edits) {
    auto fetching = client->account().fetch_account_data(kFoldersType);
    auto content = co_await std::move(fetching);
    if (!content) co_return std::unexpected(content.error());
    folders::FolderDocument document;
    if (*content) {
        auto parsed = folders::parse_folder_document((*content)->dump());
        if (!parsed) co_return std::unexpected(parsed.error());
        document = std::move(*parsed);
    }
    if (edits.empty()) co_return document;
    for (const auto& edit : edits) folders::Edit::apply(edit, document);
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
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return std::unexpected(uploaded.error());
    co_return document;
}

}  // namespace kivo::backend

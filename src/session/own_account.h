#pragma once
// Operations on the signed-in user's own account.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QCoroTask>

#include "core/error.h"
#include "core/runtime.h"
#include "matrix/core/secret.h"

namespace mx {
class Client;
class Recovery;
}  // namespace mx

namespace kivo::session {

struct OwnProfile {
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;  // an "mxc://" address
};

// Never fails: what cannot be read is absent. Client thread.
QCoro::Task<OwnProfile> load_own_profile(std::shared_ptr<mx::Client> client);

// None removes the name. Client thread.
QCoro::Task<Result<void>> set_display_name(std::shared_ptr<mx::Client> client, std::optional<std::string> name);

}  // namespace kivo::session

namespace kivo::session {

enum class DeviceTrust { Verified, Unverified, UnknownDevice, NotChecked };

struct DeviceEntry {
    std::optional<std::uint64_t> last_seen_ms;
    std::string device_id;
    std::optional<std::string> display_name;
    std::optional<std::string> last_seen_ip;
    bool current = false;
    DeviceTrust trust = DeviceTrust::NotChecked;
};

namespace device_auth {
struct None {};
struct Password {
    mx::SecretString password;
    std::optional<std::string> session;
};
struct BrowserConfirmed {
    std::string session;
};
}  // namespace device_auth
using DeviceAuth = std::variant<device_auth::None, device_auth::Password, device_auth::BrowserConfirmed>;

namespace device_removal {
struct Done {};
struct NeedsPassword {
    std::optional<std::string> session;
};
struct NeedsBrowser {
    std::string url;
    std::string session;
};
}  // namespace device_removal
using DeviceRemoval = std::variant<device_removal::Done, device_removal::NeedsPassword, device_removal::NeedsBrowser>;

struct ReencodedImage {
    std::string bytes;
    std::string mime;  // "image/png" or "image/jpeg"
};

// Upright, at most 1024 x 1024 (Lanczos-3), PNG when it has alpha, else JPEG quality 75. Blocking.
Result<ReencodedImage> reencode_avatar(std::string_view image);

// No image removes the avatar. The image is re-encoded on the blocking pool of `runtime`. Client thread.
QCoro::Task<Result<std::optional<std::string>>> upload_avatar(Runtime runtime, std::shared_ptr<mx::Client> client,
                                                              std::optional<std::string> image);

// The account's devices, this one first, then by last seen. Trust is looked up (through the
// session's recovery, which knows our cross-signing trust) only when this device is verified;
// otherwise, without a recovery, or when a lookup fails, every row is `NotChecked`.
QCoro::Task<Result<std::vector<DeviceEntry>>> list_own_devices(std::shared_ptr<mx::Client> client,
                                                               std::shared_ptr<mx::Recovery> recovery = nullptr);

// Follows the server's interactive-auth flows stage by stage: a dummy stage is done at once, the
// password and single sign-on are asked of the user, and every stage the server did not take is an
// error ("Неверный пароль" for the password). The password is dropped (wiped) after its request.
QCoro::Task<Result<DeviceRemoval>> delete_device(std::shared_ptr<mx::Client> client, std::string device_id,
                                                 DeviceAuth auth);

// <homeserver without trailing "/">/_matrix/client/v3/auth/m.login.sso/fallback/web?session=<encoded>
std::string sso_fallback_url(std::string homeserver, std::string_view session);

// Whether the confirmation page may be opened in the browser: https on the homeserver's own host
// and port, never another host and never plain http.
bool may_open_fallback(std::string_view url, std::string_view homeserver);

}  // namespace kivo::session

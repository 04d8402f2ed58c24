// Toast notifications through the Windows Runtime (interfaces in toast_windows_abi.h).
#ifdef _WIN32

#include <windows.h>
#include <roapi.h>

#include <atomic>
#include <functional>
#include <string>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/toast_windows_abi.h"
#include "platform/windows_desktop.h"

namespace kivo::platform {

namespace windows {

namespace {

// Owns one reference and releases it at scope end, which is what makes the early returns in show
// and clear work. The put functions hand out the bare slot without releasing what it holds, so
// fill each Ref only once. Copying is deleted because two owners would release the same reference
// twice.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    T** put() { return &p; }
    void** put_void() { return reinterpret_cast<void**>(&p); }
};

// An HSTRING owned for a scope.
class HString {
public:
    explicit HString(std::wstring_view text) {
        // A null HSTRING is the Windows Runtime's empty string, so get() and the destructor need
        // no special case for it.
        if (FAILED(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &h_))) h_ = nullptr;
    }
    ~HString() { WindowsDeleteString(h_); }
    HString(const HString&) = delete;
    HString& operator=(const HString&) = delete;
    HSTRING get() const { return h_; }

private:
    HSTRING h_ = nullptr;
};

// The first conversion call only measures, the second fills the buffer. The API rejects a length
// of 0, so empty text returns before it.
std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
    return out;
}

// The caller's action as an agile delegate: the system may call it on any thread.
class ActivatedHandler final : public abi::IActivatedHandler {
public:
    explicit ActivatedHandler(std::function<void()> action) : action_(std::move(action)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        // Answering to the agile IID tells COM that the object may be called directly from any
        // apartment, without a proxy. The delegate derives from IUnknown, so there is no
        // IInspectable to answer for.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, abi::IID_ActivatedHandler) ||
            IsEqualIID(iid, abi::IID_Agile)) {
            *out = static_cast<abi::IActivatedHandler*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic because references may be taken and dropped on different threads.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local: after delete this, refs_ must not be read again.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // Runs the action on whatever thread the system calls from. Neither argument is passed on, so
    // the action must carry with it what it needs to know, such as which room to open. An empty
    // action is skipped.
    HRESULT STDMETHODCALLTYPE Invoke(abi::IToastNotification*, IInspectable*) override {
        if (action_) action_();
        return S_OK;  // always handled
    }

private:
    // Starts at 1, the creator's reference, which the creator has to release.
    std::atomic<ULONG> refs_{1};
    std::function<void()> action_;
};

}  // namespace

abi::IActivatedHandler* new_activated_handler(std::function<void()> action) {
    return new ActivatedHandler(std::move(action));
}

namespace {

// Turns an HRESULT into a Result. Any success code passes, S_FALSE as well as S_OK.
Result<void> check(HRESULT hr) {
    if (SUCCEEDED(hr)) return {};
    return fail(hresult_text(hr));
}

// Text for the log line in show. A failed read gives the error's text in place of a state, and a
// value outside the enum, say 7, gives "unknown 7".
std::string setting_text(abi::IToastNotifier* notifier) {
    abi::NotificationSetting s{};
    if (HRESULT hr = notifier->get_Setting(&s); FAILED(hr)) return hresult_text(hr);
    switch (s) {
        case abi::Enabled: return "enabled";
        case abi::DisabledForApplication: return "disabled for the application";
        case abi::DisabledForUser: return "disabled for the user";
        case abi::DisabledByGroupPolicy: return "disabled by group policy";
        case abi::DisabledByManifest: return "disabled by manifest";
    }
    return "unknown " + std::to_string(static_cast<int>(s));
}

// Builds the XML document, makes a toast from it, sets the group and the click handler, and shows
// it last, since the toast has to be complete by then. The first failing step returns its error,
// and the scope objects release what was made so far.
Result<void> show(const ToastRequest& request, std::function<void()> on_activated) {
    const HString xml(wide(toast_xml(request.title, request.detail, request.body, request.sound)));
    const HString xml_class(L"Windows.Data.Xml.Dom.XmlDocument");
    Ref<IInspectable> doc;
    if (auto r = check(RoActivateInstance(xml_class.get(), doc.put())); !r) return r;
    Ref<abi::IXmlDocumentIO> io;
    // Both queries are for views of the one document object: this one can parse text, the later
    // IXmlDocument is the type the toast factory takes.
    if (auto r = check(doc->QueryInterface(abi::IID_IXmlDocumentIO, io.put_void())); !r) return r;
    if (auto r = check(io->LoadXml(xml.get())); !r) return r;
    Ref<IInspectable> content;
    if (auto r = check(doc->QueryInterface(abi::IID_IXmlDocument, content.put_void())); !r) return r;

    const HString toast_class(L"Windows.UI.Notifications.ToastNotification");
    Ref<abi::IToastNotificationFactory> factory;
    if (auto r = check(
            RoGetActivationFactory(toast_class.get(), abi::IID_IToastNotificationFactory, factory.put_void()));
        !r)
        return r;
    Ref<abi::IToastNotification> toast;
    if (auto r = check(factory->CreateToastNotification(content.p, toast.put())); !r) return r;

    Ref<abi::IToastNotification2> toast2;
    if (auto r = check(toast->QueryInterface(abi::IID_IToastNotification2, toast2.put_void())); !r) return r;
    // The group must be the one clear computes from the same room id, or the toast would stay in
    // the notification centre.
    const HString group(wide(toast_group(request.room_id)));
    if (auto r = check(toast2->put_Group(group.get())); !r) return r;

    auto* handler = new_activated_handler(std::move(on_activated));
    EventRegistrationToken token{};
    HRESULT hr = toast->add_Activated(handler, &token);
    // Released before hr is checked, so both paths drop the creator's reference: after a failed
    // registration this frees the handler.
    handler->Release();  // the toast holds it now
    if (auto r = check(hr); !r) return r;

    const HString manager_class(L"Windows.UI.Notifications.ToastNotificationManager");
    Ref<abi::IToastNotificationManagerStatics> manager;
    if (auto r = check(
            RoGetActivationFactory(manager_class.get(), abi::IID_IToastNotificationManagerStatics, manager.put_void()));
        !r)
        return r;
    const HString app_id(kAppUserModelId);
    Ref<abi::IToastNotifier> notifier;
    if (auto r = check(manager->CreateToastNotifierWithId(app_id.get(), notifier.put())); !r) return r;
    // The setting is only logged and does not decide whether Show is called. It helps to explain a
    // toast that Show accepted but nobody saw.
    log::get("kivo::platform::windows")->info("toast: показываем setting={}", setting_text(notifier.p));
    return check(notifier->Show(toast.p));
}

// Works from the room id alone, so it needs no toast object and no memory of what show did.
Result<void> clear(std::string_view room_id) {
    const HString manager_class(L"Windows.UI.Notifications.ToastNotificationManager");
    Ref<abi::IToastNotificationManagerStatics2> manager;
    if (auto r = check(RoGetActivationFactory(manager_class.get(), abi::IID_IToastNotificationManagerStatics2,
                                              manager.put_void()));
        !r)
        return r;
    Ref<abi::IToastNotificationHistory> history;
    if (auto r = check(manager->get_History(history.put())); !r) return r;
    const HString group(wide(toast_group(room_id)));
    // The history is looked up by application id, so this has to be the id that show gave its
    // notifier.
    const HString app_id(kAppUserModelId);
    return check(history->RemoveGroupWithId(group.get(), app_id.get()));
}

}  // namespace

}  // namespace windows

// The end of the line for errors: the caller gets no result, and a toast that could not be shown
// leaves only a warning in the log.
void show_toast(ToastRequest request, std::function<void()> on_activated) {
    if (auto r = windows::show(request, std::move(on_activated)); !r)
        log::get("kivo::platform::windows")->warn("уведомление не показалось: {}", r.error().display());
}

void clear_room_notifications(std::string_view room_id) {
    if (auto r = windows::clear(room_id); !r)
        log::get("kivo::platform::windows")->debug("уведомления комнаты не убрались: {}", r.error().display());
}

}  // namespace kivo::platform

#endif  // _WIN32

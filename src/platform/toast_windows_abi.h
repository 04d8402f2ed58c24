/*
 * Gives the toast code typed access to system objects that it reaches only through interface
 * pointers. Each interface is asked for by its IID, and each call then goes through a slot of the
 * object's method table, so an IID and the struct it is used with have to stay a pair. A factory
 * turns an XML document into a toast, the toast takes a group through its second interface and a
 * click delegate through its first, and a notifier shows it. The manager's second interface leads
 * to the history, where a group is removed. The code here is declarations only.
 */
#pragma once
// The few Windows Runtime interfaces that toasts use. The tool chain has no headers for
// Windows.UI.Notifications, so they are declared here by their published layouts (method order and
// IIDs as in the Windows SDK's windows.ui.notifications.h and windows.data.xml.dom.h). Windows only.
#include <windows.h>
#include <eventtoken.h>
#include <inspectable.h>
#include <winstring.h>

#include <functional>

namespace kivo::platform::windows {

namespace abi {

// {6CD0E74E-EE65-4489-9EBF-CA43E87BA637}
inline const IID IID_IXmlDocumentIO = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
// {F7F3A506-1E87-42D6-BCFB-B8C809FA5494}
inline const IID IID_IXmlDocument = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
// {04124B20-82C6-4229-B109-FD9ED4662B53}
inline const IID IID_IToastNotificationFactory = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
// {9DFB9FD1-143A-490E-90BF-B9FBA7132DE7}
inline const IID IID_IToastNotification2 = {
    0x9dfb9fd1, 0x143a, 0x490e, {0x90, 0xbf, 0xb9, 0xfb, 0xa7, 0x13, 0x2d, 0xe7}};
// {50AC103F-D235-4598-BBEF-98FE4D1A3AD4}
inline const IID IID_IToastNotificationManagerStatics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
// {7AB93C52-0E48-4750-BA9D-1A4113981847}
inline const IID IID_IToastNotificationManagerStatics2 = {
    0x7ab93c52, 0x0e48, 0x4750, {0xba, 0x9d, 0x1a, 0x41, 0x13, 0x98, 0x18, 0x47}};
// TypedEventHandler<ToastNotification*, IInspectable*>: {AB54DE2D-97D9-5528-B6AD-105AFE156530}
inline const IID IID_ActivatedHandler = {0xab54de2d, 0x97d9, 0x5528, {0xb6, 0xad, 0x10, 0x5a, 0xfe, 0x15, 0x65, 0x30}};
// IAgileObject: {94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}
inline const IID IID_Agile = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

// Only LoadXml is called. Methods that nobody calls still hold their places in the table, so none
// may be removed or moved, here or in the structs below.
struct IXmlDocumentIO : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** operation) = 0;
};

struct IToastNotification;

// Windows Runtime delegates derive from IUnknown, not IInspectable, so Invoke comes right after
// the three IUnknown methods. With the wrong base the system would call another slot.
struct IActivatedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IInspectable* args) = 0;
};

// The six inherited methods come first, so add_Activated, the sixth one here, is the twelfth slot.
// Leaving out the unused expiry or dismissal methods would make the call land on a different
// method.
struct IToastNotification : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Content(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Activated(IActivatedHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Failed(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken token) = 0;
};

// A second view of the same toast object, reached with QueryInterface from IToastNotification. A
// group set here therefore belongs to the toast that is shown.
struct IToastNotification2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Tag(HSTRING value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Tag(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Group(HSTRING value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Group(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SuppressPopup(boolean value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SuppressPopup(boolean* value) = 0;
};

// content is declared as plain IInspectable, so the compiler accepts any such pointer. The caller
// must pass the one obtained with IID_IXmlDocument.
struct IToastNotificationFactory : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content, IToastNotification** value) = 0;
};

// The numbers come from the system, so they are fixed. A reader should also expect values beyond
// these, as setting_text does.
enum NotificationSetting {
    Enabled = 0,
    DisabledForApplication = 1,
    DisabledForUser = 2,
    DisabledByGroupPolicy = 3,
    DisabledByManifest = 4
};

struct IToastNotifier : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Setting(NotificationSetting* value) = 0;
};

// The variant that takes an id is the one in use, as the program names its own application id.
struct IToastNotificationManagerStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING id, IToastNotifier** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int type, IInspectable** value) = 0;
};

// Declares only the leading methods of the interface. That is enough, because a slot's position
// depends on those before it, not on those after it.
struct IToastNotificationHistory : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RemoveGroup(HSTRING group) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveGroupWithId(HSTRING group, HSTRING id) = 0;
};

// Comes from the same manager class as the first statics interface but under its own IID, so it is
// requested separately.
struct IToastNotificationManagerStatics2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_History(IToastNotificationHistory** value) = 0;
};

}  // namespace abi

// The toast's Activated delegate around the caller's action: agile (the system calls it on any
// thread) and always reporting the activation as handled. Starts with one reference.
abi::IActivatedHandler* new_activated_handler(std::function<void()> action);

}  // namespace kivo::platform::windows

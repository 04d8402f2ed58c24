// Links with a host under a scheme that is not the web's: a file share or a network path is opened
// by the system's file handler (on Windows `file://host/...` is a UNC path), so neither a sender's
// link nor a preview card may open one, and no card is made for one.
#include <gtest/gtest.h>

#include "content/rendered_body.h"
#include "ui/room/timeline_rules.h"

namespace {

using kivo::ui::room::link_opening;
using kivo::ui::room::preview_link;
using T = kivo::ui::room::LinkOpening;

const char* const kHostedNonWeb[] = {
    "file://host/share/x",
    "FILE://HOST/share/x",
    "file://localhost/etc/passwd",
    "file://192.168.1.5/c$/Windows",
    "smb://host/x",
    "smb://user@host/share",
    "ssh://host",
    "ms-settings://host/x",
};

TEST(LinkSchemes, AHostDoesNotMakeANonWebLinkOpenable) {
    for (const char* href : kHostedNonWeb) {
        EXPECT_EQ(link_opening(href, false), T::Refused) << href << " as a message link";
        EXPECT_EQ(link_opening(href, true), T::Refused) << href << " as a preview card";
    }
    // The same hosts on the web still open.
    EXPECT_EQ(link_opening("https://host/share/x", false), T::System);
    EXPECT_EQ(link_opening("https://host/share/x", true), T::System);
}

TEST(LinkSchemes, NoPreviewCardIsMadeForOne) {
    for (const char* href : kHostedNonWeb) {
        kivo::content::RenderedBody body;
        kivo::content::RunStyle style;
        style.link = kivo::content::SharedString(href);
        kivo::content::append_styled_text(body, "x", style);
        EXPECT_EQ(preview_link(body), std::nullopt) << href;
    }
}

}  // namespace

#pragma once
// A person dialog (new chat, invite) offscreen against tools/homeserver: the dialogs' fixture (alice
// signed in, bob and carol registered) with one view and its drawn dialog at a time.
#include <memory>

#include <QSignalSpy>

#include "ui/dialogs/dialogs_fixture.h"

namespace kivo::test {

template <class View>
class PersonDialogTest : public DialogTest {
public:  // the case tables drive the fixture
    static constexpr int kWaitMs = 30000;
    using DialogTest::carol_;
    using DialogTest::kApi;
    using DialogTest::ui_;

    void TearDown() override {
        ui_.reset();
        view_.reset();
        DialogTest::TearDown();
    }
    // Draws `qml` with the view, made first with its spies, as its controller.
    void draw(const char* qml) { show(qml, view_.get()); }

    std::unique_ptr<View> view_;
    std::unique_ptr<QSignalSpy> closed_;
};

}  // namespace kivo::test

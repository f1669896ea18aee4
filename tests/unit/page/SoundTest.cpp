/*
 * Tests the script Sound object with a recording player installed as the shared sound player, so
 * plays never reach a sound device. Each test calls play or playSystem from script and then
 * inspects the recorded plays. It calls their stored finished callbacks itself to simulate ends,
 * then checks which script callbacks ran and in what order.
 */
#include <gtest/gtest.h>

#include "PageTestSupport.h"
#include "TestEnvironment.h"
#include "platform/SoundPlayer.h"
#include "quillon/script/Class.h"
#include "shell/page/Sound.h"

using namespace quillon;

namespace {

// Records what was played; a test ends the sounds.
class RecordingPlayer : public SoundPlayer {
public:
    // One recorded play: the resource path or the theme name, with the end callback given to the
    // player, which is empty when the script gave none.
    struct Play {
        std::string what;
        Finished finished;
    };
    bool playFile(const std::filesystem::path& file, Finished finished) override {
        plays.push_back({file.string(), std::move(finished)});
        return true;
    }
    bool playNamed(const std::string& name, Finished finished) override {
        // Acts as a theme without this sound: the play is refused and nothing is recorded.
        if (name == "no-such-sound") return false;
        plays.push_back({"theme:" + name, std::move(finished)});
        return true;
    }
    std::vector<Play> plays;
};

struct SoundPage : test::ScriptPage {
    test::TempEnvironment env;
    test::TestBundle bundle{env.root()};
    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
    SoundPage() {
        // The player is process-wide; the destructor resets it to null so no later test sees this
        // page's player.
        SoundPlayer::setShared(player);
        // The resource exists but holds no audio; the recorder never decodes it.
        test::writeFile(bundle.resources() / "sounds/done.oga", "not really a sound");
        context.set("sound", std::make_shared<Sound>(controller));
        // onEnd collects the names passed to it in `ended`.
        run("var ended = []; function onEnd(name) { ended.push(name); }");
    }
    ~SoundPage() { SoundPlayer::setShared(nullptr); }
};

}  // namespace

TEST(Sound, AResourceSoundIsLoggedPlayedAndCallsBackWithItsName) {
    SoundPage page;
    test::SystemLogRecorder log;
    page.run("sound.play('sounds/done.oga', onEnd)");
    ASSERT_EQ(page.player->plays.size(), 1u);
    EXPECT_EQ(page.player->plays[0].what, (page.bundle.resources() / "sounds/done.oga").string());
    auto lines = log.matching("Callback: ");
    ASSERT_EQ(lines.size(), 1u);
    // The log line carries the file name alone, not the full resource path.
    EXPECT_NE(lines[0].find(", Name: done.oga"), std::string::npos);
    page.player->plays[0].finished();
    EXPECT_EQ(page.text("JSON.stringify(ended)"), "[\"done.oga\"]");
    // `cb` holds the callback only while it runs.
    EXPECT_EQ(page.text("typeof sound.cb"), "undefined");
}

TEST(Sound, WithoutCallbackOrResourceNothingIsCalled) {
    SoundPage page;
    page.run("sound.play('sounds/done.oga')");
    ASSERT_EQ(page.player->plays.size(), 1u);
    EXPECT_FALSE(page.player->plays[0].finished);
    // A path leaving the resources and a missing resource both never reach the player, so the
    // count stays at 1.
    page.run("sound.play('../outside.oga', onEnd); sound.play('sounds/missing.oga', onEnd);");
    EXPECT_EQ(page.player->plays.size(), 1u);
    page.run("sound.playSystem('no-such-sound', onEnd)");
    EXPECT_EQ(page.text("ended.length"), "0");
    // A name or path with NUL names nothing, not what stands before the NUL.
    page.run("sound.play('sounds/done.oga\\u0000x', onEnd); sound.playSystem('bell\\u0000x', onEnd);");
    EXPECT_EQ(page.player->plays.size(), 1u);
}

// Each play keeps its own callback, even when plays of one name overlap and
// end in another order; a play without one calls nothing.
TEST(Sound, OverlappingPlaysOfOneNameEachCallTheirOwnCallbackOnce) {
    SoundPage page;
    page.run("function tag(t) { return function (name) { ended.push(t + ':' + name); }; }"
             "sound.playSystem('bell', tag('A')); sound.playSystem('bell'); sound.playSystem('bell', tag('B'));"
             "sound.play('sounds/done.oga', tag('C')); sound.play('sounds/done.oga', tag('D'));");
    ASSERT_EQ(page.player->plays.size(), 5u);
    EXPECT_EQ(page.player->plays[0].what, "theme:bell");
    EXPECT_FALSE(page.player->plays[1].finished);
    // Ends come out of order: B's bell, A's bell, D's file, C's file; each call must still reach
    // its own play's callback.
    for (int i : {2, 0, 4, 3}) page.player->plays[i].finished();
    EXPECT_EQ(page.text("ended.join()"), "B:bell,A:bell,D:done.oga,C:done.oga");
    // A play's callback goes with its end.
    page.player->plays[0].finished();
    EXPECT_EQ(page.text("ended.length"), "4");
    page.run("sound.cb = 5");
    // After the plays, cb behaves as an ordinary writable property.
    EXPECT_EQ(page.text("sound.cb"), "5");
}

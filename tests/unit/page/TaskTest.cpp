#include <gtest/gtest.h>

#include "PageTestSupport.h"
#include "TestEnvironment.h"
#include "quillon/script/Class.h"
#include "shell/page/Task.h"

using namespace quillon;
using quillon::test::ScriptPage;
using quillon::test::spinFor;
using quillon::test::spinUntil;

namespace {

struct TaskPage : ScriptPage {
    std::shared_ptr<Task> task = std::make_shared<Task>(controller);
    TaskPage() {
        context.set("task", task);
        run("var ends = []; function done(data) { ends.push(data); }");
    }
    int ends() const { return static_cast<int>(run("ends.length").toNumber()); }
};

}  // namespace

TEST(Task, CapturedOutputAndStatusReachTheCallbackThenTheStateResets) {
    TaskPage page;
    page.run("task.create('/bin/echo', done); task.arguments = ['hello', 'world']; task.pipeOutput = true;");
    EXPECT_EQ(page.text("JSON.stringify(task.arguments)"), "[\"hello\",\"world\"]");
    EXPECT_TRUE(page.run("task.pipeOutput").toBoolean());
    page.run("task.launch()");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 1; }));
    EXPECT_EQ(page.run("ends[0].status").toNumber(), 0);
    EXPECT_EQ(page.text("ends[0].stdOut"), "hello world\n");
    EXPECT_EQ(page.text("typeof ends[0].stdIn"), "object");
    EXPECT_EQ(page.text("typeof ends[0].stdErr"), "object");
    // Back to empty.
    EXPECT_FALSE(page.run("task.isRunning").toBoolean());
    EXPECT_FALSE(page.run("task.pipeOutput").toBoolean());
    EXPECT_EQ(page.text("typeof task.arguments"), "undefined");
    EXPECT_EQ(page.text("typeof task.currentDirectoryPath"), "undefined");
    EXPECT_EQ(page.text("typeof task.environment"), "undefined");
    EXPECT_EQ(page.text("typeof task.callback"), "undefined");

    // Without capture, stdOut is the process's stream object, not a text.
    page.run("task.create('/bin/sh', done); task.arguments = ['-c', 'exit 3']; task.launch();");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 2; }));
    EXPECT_EQ(page.run("ends[1].status").toNumber(), 3);
    EXPECT_EQ(page.text("typeof ends[1].stdOut"), "object");
}

TEST(Task, SettingsWithoutAProcessAreIgnoredAndOthersReachTheProgram) {
    TaskPage page;
    test::TempEnvironment env;
    // Nothing to launch yet: these do nothing for the next process.
    page.run("task.arguments = ['-c', 'exit 9']; task.currentDirectoryPath = '/'; task.pipeOutput = true; task.launch();");
    EXPECT_FALSE(page.run("task.pipeOutput").toBoolean());
    page.run("task.create('/bin/sh', done);");
    EXPECT_EQ(page.text("JSON.stringify(task.arguments)"), "[]");
    page.run("task.arguments = ['-c', 'printf %s \"$PWD:$GREETING\"']; task.pipeOutput = true;"
             "task.environment = {GREETING: 'hi'}; task.currentDirectoryPath = '" + env.home().string() + "';");
    EXPECT_EQ(page.text("task.environment.GREETING"), "hi");
    page.run("task.launch()");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 1; }));
    EXPECT_EQ(page.text("ends[0].stdOut"), env.home().string() + ":hi");
}

TEST(Task, SecondLaunchStartsNothingAndLargeOutputIsCapturedWhole) {
    TaskPage page;
    test::TempEnvironment env;
    auto counter = env.home() / "starts";
    // Each start appends a line; 200000 bytes of output fill any pipe buffer.
    page.run("task.create('/bin/sh', done); task.pipeOutput = true; task.arguments = ['-c', "
             "'echo x >> " + counter.string() + "; head -c 200000 /dev/zero | tr \"\\\\0\" a'];"
             "task.launch(); task.launch();");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 1; }));
    EXPECT_EQ(page.run("ends[0].stdOut.length").toNumber(), 200000);
    spinFor(200);
    EXPECT_EQ(page.ends(), 1);
    EXPECT_EQ(test::readFile(counter), "x\n");
}

TEST(Task, TerminateEndsAWaitedProcessAndIsIgnoredOnceANotWaitedOneStarted) {
    TaskPage page;
    page.run("task.create('/bin/sleep', done); task.arguments = ['30']; task.launch();");
    ASSERT_TRUE(spinUntil([&] { return page.task->launched() && page.run("task.isRunning").toBoolean(); }));
    page.run("task.terminate()");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 1; }));
    EXPECT_EQ(page.run("ends[0].status").toNumber(), 15);  // SIGTERM

    // Not waited: isRunning falls back once started, and terminate does nothing.
    page.run("task.create('/bin/sh', done); task.waitUntilExit = false; task.arguments = ['-c', 'sleep 0.5; exit 4'];"
             "task.launch();");
    ASSERT_TRUE(spinUntil([&] { return page.task->launched() && !page.run("task.isRunning").toBoolean(); }));
    page.run("task.terminate()");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 2; }));
    EXPECT_EQ(page.run("ends[1].status").toNumber(), 4);
}

TEST(Task, OnlyTheCurrentProcessEndConcernsTheObject) {
    TaskPage page;
    TaskPage other;
    // The first process is replaced by a new create before it ends.
    page.run("task.create('/bin/sh', done); task.arguments = ['-c', 'sleep 0.3']; task.launch();");
    ASSERT_TRUE(spinUntil([&] { return page.task->launched(); }));
    page.run("task.create('/bin/sh', done); task.arguments = ['-c', 'sleep 1; exit 5'];");
    other.run("task.create('/bin/true', done); task.launch();");
    ASSERT_TRUE(spinUntil([&] { return other.ends() == 1; }));
    spinFor(600);
    EXPECT_EQ(page.ends(), 0);
    EXPECT_EQ(page.text("JSON.stringify(task.arguments)"), "[\"-c\",\"sleep 1; exit 5\"]");
    page.run("task.launch()");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 1; }));
    EXPECT_EQ(page.run("ends[0].status").toNumber(), 5);
}

// The next process, created and launched by the callback of the last one,
// is the object's current one: its settings stay and its end calls back.
TEST(Task, AProcessStartedFromTheCallbackKeepsItsRunAndCallsBack) {
    TaskPage page;
    page.run("task.create('/bin/sh', function (data) { done(data);"
             " task.create('/bin/sh', done); task.arguments = ['-c', 'exit 7']; task.pipeOutput = true; task.launch(); });"
             "task.arguments = ['-c', 'exit 2']; task.launch();");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 2; }));
    EXPECT_EQ(page.text("ends.map(function (d) { return d.status + ':' + typeof d.stdOut; }).join()"), "2:object,7:string");
    // The second end was the current run's: now the state resets.
    EXPECT_EQ(page.text("typeof task.arguments"), "undefined");
}

TEST(Task, AFailedStartIsLoggedAndNeverCallsBack) {
    TaskPage page;
    test::SystemLogRecorder log;
    page.run("task.create('/nonexistent/program', done); task.launch();");
    ASSERT_TRUE(spinUntil([&] { return !log.matching("Problem Running Task: ").empty(); }));
    spinUntil([&] { return !page.run("task.isRunning").toBoolean(); });
    spinFor(200);
    EXPECT_EQ(page.ends(), 0);
    EXPECT_FALSE(page.task->launched());
    // Still created: the path can be launched again (and fails again).
    EXPECT_EQ(page.text("JSON.stringify(task.arguments)"), "[]");
}

TEST(Task, CapturedOutputKeepsItsNulCharacters) {
    TaskPage page;
    page.run("task.create('/usr/bin/printf', done); task.arguments = ['a\\\\0b']; task.pipeOutput = true; task.launch();");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 1; }));
    EXPECT_TRUE(page.run("ends[0].stdOut === 'a\\u0000b'").toBoolean());
}

// A NUL would cut a path or an argument into another one: such a start is
// refused like any other the system refuses.
TEST(Task, APathOrArgumentWithNulIsAFailedStart) {
    for (const char* setup : {"task.create('/bin/true\\u0000/x', done);",
                              "task.create('/bin/sh', done); task.arguments = ['-c', 'exit 0\\u0000; exit 7'];",
                              "task.create('/bin/sh', done); task.arguments = ['-c', 'exit 0']; task.currentDirectoryPath = '/\\u0000/x';"}) {
        SCOPED_TRACE(setup);
        TaskPage page;
        test::SystemLogRecorder log;
        page.run(std::string(setup) + "task.launch();");
        ASSERT_TRUE(spinUntil([&] { return !log.matching("Problem Running Task: ").empty(); }));
        spinFor(200);
        EXPECT_EQ(page.ends(), 0);
    }
}

TEST(Task, ACallbackThatIsNoFunctionIsSkippedAndTheStateResets) {
    TaskPage page;
    page.run("task.create('/bin/true', 42); task.launch();");
    ASSERT_TRUE(spinUntil([&] { return page.text("typeof task.arguments") == "undefined"; }));
    EXPECT_FALSE(page.run("task.isRunning").toBoolean());
}

// More output than a script string holds (2 GiB; here a smaller limit)
// gives null, not an abort, and is not kept while it arrives.
TEST(Task, OutputLongerThanAScriptStringGivesNull) {
    TaskPage page;
    page.task->setOutputLimit(1 << 20);
    page.run("task.create('/bin/sh', done); task.arguments = ['-c', 'head -c 1048577 /dev/zero; exit 4'];"
             "task.pipeOutput = true; task.launch();");
    // A megabyte through a pipe may take a while on a busy, instrumented build.
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 1; }, 60000));
    EXPECT_EQ(page.run("ends[0].status").toNumber(), 4);
    EXPECT_TRUE(page.run("ends[0].stdOut").isNull());
    // Up to the limit, the output is the text.
    page.run("task.create('/bin/sh', done); task.arguments = ['-c', 'head -c 1048576 /dev/zero'];"
             "task.pipeOutput = true; task.launch();");
    ASSERT_TRUE(spinUntil([&] { return page.ends() == 2; }, 60000));
    EXPECT_EQ(page.run("ends[1].stdOut.length").toNumber(), 1048576);
}

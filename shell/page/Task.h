#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/core/Process.h"
#include "quillon/script/ManagedValue.h"
#include "shell/page/Command.h"

namespace quillon {

// A standard stream of a process as scripts see it: an opaque object.
class TaskStream {
public:
    explicit TaskStream(std::string name) : name_(std::move(name)) {}
    static void describe(script::ClassBuilder<TaskStream>& c) { c.name("FileHandle"); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// `Task`: runs one external program at a time for the page. The program is
// started from an argument vector (Core's Process, never a shell) on a
// background thread; its end is handled once, for the current process only,
// and the callback runs on the page's main thread.
class Task : public Command, public std::enable_shared_from_this<Task> {
public:
    explicit Task(const std::shared_ptr<WindowControllerHandle>& windowController);
    Task() = default;
    ~Task() override;

    static void describe(script::ClassBuilder<Task>& c) {
        c.name("Task");
        c.method("createTask:withCallback:", &Task::createTask, "create");
        c.method("launch", &Task::launch);
        c.method("terminate", &Task::terminate);
        c.property("isRunning", &Task::isRunning);
        c.property("waitUntilExit", &Task::waitUntilExit, &Task::setWaitUntilExit);
        c.property("pipeOutput", &Task::pipeOutput, &Task::setPipeOutput);
        c.property("arguments", &Task::arguments, &Task::setArguments);
        c.property("environment", &Task::environment, &Task::setEnvironment);
        c.property("currentDirectoryPath", &Task::currentDirectoryPath, &Task::setCurrentDirectoryPath);
        c.property("callback", &Task::callback, &Task::setCallback);
    }

    script::Value createTask(const std::string& path, script::Value callback);
    void launch();
    void terminate();

    bool isRunning() const { return isRunning_; }
    bool waitUntilExit() const { return waitUntilExit_; }
    void setWaitUntilExit(bool wait) { waitUntilExit_ = wait; }
    bool pipeOutput() const { return pipeOutput_; }
    void setPipeOutput(bool pipe);
    std::optional<std::vector<std::string>> arguments() const;
    void setArguments(std::optional<std::vector<std::string>> arguments);
    std::optional<nlohmann::json> environment() const;
    void setEnvironment(std::optional<nlohmann::json> environment);
    std::optional<std::string> currentDirectoryPath() const;
    void setCurrentDirectoryPath(std::optional<std::string> path);
    script::Value callback() const;
    void setCallback(script::Value callback);

    bool launched() const;
    // Captured output longer than this is dropped (stdOut null): by default
    // the most a script string holds; tests use less.
    void setOutputLimit(std::size_t bytes) { outputLimit_ = bytes; }

private:
    // What belongs to one process: made by create, dropped at its end.
    struct Run {
        std::shared_ptr<Process> process;
        std::vector<std::string> arguments;
        std::optional<std::string> currentDirectory;
        std::mutex outputMutex;
        std::string output;
        bool outputTooLong = false;  // more than a script string holds: dropped
        int pending = 1;  // the end, plus the end of captured output
        bool piped = false;
        bool submitted = false;
        std::atomic<bool> launched{false};
    };
    static void launchStep(const std::weak_ptr<Task>& self, const std::shared_ptr<Run>& run);
    static void finishPart(const std::weak_ptr<Task>& self, const std::weak_ptr<Run>& run);
    void taskDidTerminate(const std::shared_ptr<Run>& run);
    // Back to empty after a run's end, unless another run is current by then.
    void resetAfter(const std::shared_ptr<Run>& ended);

    std::atomic<bool> isRunning_{false};
    std::atomic<bool> waitUntilExit_{true};
    std::atomic<bool> pipeOutput_{false};
    std::size_t outputLimit_ = script::Value::kMaxTextBytes;
    mutable std::mutex mutex_;
    std::shared_ptr<Run> run_;
    script::ManagedValue callback_;
    std::optional<std::map<std::string, std::string>> environment_;
};

}  // namespace quillon

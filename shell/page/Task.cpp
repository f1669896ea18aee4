#include "shell/page/Task.h"

#include <filesystem>
#include <thread>

#include <glib.h>

#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/SystemLog.h"
#include "quillon/script/Class.h"
#include "shell/common/Json.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/MainThread.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(Task);

Task::Task(const std::shared_ptr<WindowControllerHandle>& windowController) : Command(windowController) {}

Task::~Task() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = run_;
    }
    if (run && isRunning_ && run->launched) run->process->terminate();
}

bool Task::launched() const {
    std::lock_guard lock(mutex_);
    return run_ && run_->launched;
}

script::Value Task::createTask(const std::string& path, script::Value callback) {
    auto run = std::make_shared<Run>();
    run->process = Process::create();
    run->process->setLaunchPath(path);

    // The end of the process: once, and only while this run is the object's
    // current one. Handlers hold the run weakly, so a replaced run is let go.
    std::weak_ptr<Task> self = shared_from_this();
    std::weak_ptr<Run> weakRun = run;
    run->process->setTerminationHandler([self, weakRun](Process& process) {
        auto current = weakRun.lock();
        if (!current) return;
        // Captured output still in the pipe is delivered, then its reading ends.
        if (current->piped) process.closeReadingEnds();
        finishPart(self, weakRun);
    });

    {
        std::lock_guard lock(mutex_);
        run_ = std::move(run);
        environment_.reset();
    }
    if (!callback.isNullish()) callback_ = callback;
    return script::wrap(script::Context::current(), shared_from_this());
}

void Task::setPipeOutput(bool pipe) {
    std::lock_guard lock(mutex_);
    if (!pipe || !run_ || run_->submitted) return;
    if (!run_->piped) {
        run_->piped = true;
        run_->pending = 2;
        std::weak_ptr<Task> self = shared_from_this();
        std::weak_ptr<Run> weakRun = run_;
        run_->process->setOutputHandler([self, weakRun, limit = outputLimit_](std::string_view chunk) {
            auto current = weakRun.lock();
            if (!current) return;
            if (!chunk.empty()) {
                std::lock_guard lock(current->outputMutex);
                if (current->outputTooLong) return;
                if (current->output.size() + chunk.size() > limit) {
                    current->outputTooLong = true;
                    std::string().swap(current->output);
                    return;
                }
                current->output.append(chunk);
                return;
            }
            finishPart(self, weakRun);
        });
    }
    pipeOutput_ = true;
}

void Task::finishPart(const std::weak_ptr<Task>& self, const std::weak_ptr<Run>& weakRun) {
    auto run = weakRun.lock();
    if (!run) return;
    {
        std::lock_guard lock(run->outputMutex);
        if (--run->pending > 0) return;
    }
    // Page scripts run on the main thread only; the end thread never waits for it.
    runOnMainThread([self, run] {
        if (auto task = self.lock()) task->taskDidTerminate(run);
    });
}

void Task::taskDidTerminate(const std::shared_ptr<Run>& run) {
    script::Value function;
    {
        std::lock_guard lock(mutex_);
        if (run != run_) return;  // another process of this object, or one it let go
        function = callback_.value();
    }
    if (function && function.isFunction()) {
        auto context = function.context();
        auto data = script::Value::object(context);
        data.setProperty("status", script::Value::number(context, run->process->terminationStatus()));
        if (run->piped) {
            std::string output;
            bool tooLong;
            {
                std::lock_guard lock(run->outputMutex);
                output = std::move(run->output);
                tooLong = run->outputTooLong;
            }
            // Output that is no UTF-8 text, or more than a script string holds, gives null.
            data.setProperty("stdOut", !tooLong && isValidUTF8(output)
                                           ? script::Value::string(context, output)
                                           : script::Value::null(context));
        } else {
            data.setProperty("stdOut", script::wrap(context, std::make_shared<TaskStream>("stdout")));
        }
        data.setProperty("stdIn", script::wrap(context, std::make_shared<TaskStream>("stdin")));
        data.setProperty("stdErr", script::wrap(context, std::make_shared<TaskStream>("stderr")));
        function.call({data});
    }
    resetAfter(run);
}

void Task::resetAfter(const std::shared_ptr<Run>& ended) {
    std::lock_guard lock(mutex_);
    // A callback that created the next process has made that one current: it
    // keeps its settings and its own end.
    if (run_ != ended) return;
    run_.reset();
    isRunning_ = false;
    environment_.reset();
    callback_.reset();
    pipeOutput_ = false;
}

void Task::launch() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        if (!run_ || run_->submitted || run_->launched) return;
        run_->submitted = true;
        run = run_;
    }
    // The step holds the object weakly: the last reference to a page object
    // (and its script values) must go on the main thread.
    std::thread([self = weak_from_this(), run] { launchStep(self, run); }).detach();
}

void Task::launchStep(const std::weak_ptr<Task>& self, const std::shared_ptr<Run>& run) {
    // The object is used from this thread, but the reference taken here is
    // given back on the main thread: should it be the last one, the object
    // and its script values go there, never on this thread.
    const auto withTask = [&self](const std::function<void(Task&)>& use) {
        auto task = self.lock();
        if (!task) return;
        use(*task);
        runOnMainThread([task = std::move(task)] {});
    };
    const auto setRunning = [&withTask](bool running) { withTask([running](Task& task) { task.isRunning_ = running; }); };
    setRunning(true);
    bool wait = false;
    withTask([&wait](Task& task) { wait = task.waitUntilExit_; });
    try {
        run->process->launch();
        run->launched = true;
        if (wait) run->process->waitUntilExit();
    } catch (const std::exception& e) {
        const auto* exception = dynamic_cast<const Exception*>(&e);
        SystemLog::log("Problem Running Task: %@", {exception ? exception->description() : std::string(e.what())});
        withTask([&run](Task& task) {
            std::lock_guard lock(task.mutex_);
            run->submitted = false;  // the start failed: the run stays created, with no callback to come
        });
    }
    setRunning(false);
}

void Task::terminate() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = run_;
    }
    if (run && isRunning_ && run->launched) run->process->terminate();
}

std::optional<std::vector<std::string>> Task::arguments() const {
    std::lock_guard lock(mutex_);
    if (!run_) return std::nullopt;
    return run_->arguments;
}

void Task::setArguments(std::optional<std::vector<std::string>> arguments) {
    std::lock_guard lock(mutex_);
    if (!run_ || run_->submitted) return;
    run_->arguments = arguments.value_or(std::vector<std::string>{});
    run_->process->setArguments(run_->arguments);
}

std::optional<nlohmann::json> Task::environment() const {
    std::lock_guard lock(mutex_);
    if (!environment_) return std::nullopt;
    return nlohmann::json(*environment_);
}

void Task::setEnvironment(std::optional<nlohmann::json> environment) {
    std::lock_guard lock(mutex_);
    environment_.reset();
    if (environment && environment->is_object()) {
        environment_.emplace();
        for (const auto& [name, value] : environment->items())
            (*environment_)[name] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    if (run_ && !run_->submitted) run_->process->setEnvironment(environment_);
}

std::optional<std::string> Task::currentDirectoryPath() const {
    std::lock_guard lock(mutex_);
    if (!run_) return std::nullopt;
    if (run_->currentDirectory) return run_->currentDirectory;
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

void Task::setCurrentDirectoryPath(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    if (!run_ || run_->submitted) return;
    run_->currentDirectory = path;
    run_->process->setCurrentDirectory(path.value_or(""));
}

script::Value Task::callback() const {
    std::lock_guard lock(mutex_);
    return callback_.value();
}

void Task::setCallback(script::Value callback) {
    std::lock_guard lock(mutex_);
    if (callback.isNullish()) callback_.reset();
    else callback_ = callback;
}

}  // namespace quillon

/*
 * In-memory and scripted platform services for tests. The pasteboard and dock tile only store the
 * last value under a mutex. The scripted panels queue each request with its handler until the test
 * answers it or the returned closer cancels it. The cancelling panels, silent player and closed
 * workspace refuse every request at once.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"
#include "platform/SoundPlayer.h"
#include "platform/Workspace.h"

namespace quillon {

// A pasteboard in memory.
class MemoryPasteboard : public Pasteboard {
public:
    void setText(const std::optional<std::string>& text) override {
        std::lock_guard lock(mutex_);
        text_ = text;
    }
    std::optional<std::string> text() override {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

// A dock tile in memory.
class MemoryDockTile : public DockTile {
public:
    void setBadgeLabel(const std::optional<std::string>& label) override {
        std::lock_guard lock(mutex_);
        label_ = label;
    }
    std::optional<std::string> badgeLabel() const override {
        std::lock_guard lock(mutex_);
        return label_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> label_;
};

// Panels that a test answers: each request waits until the test picks it up.
// Closing one answers it as cancelled and takes it out.
class ScriptedFilePanels : public FilePanels {
public:
    struct Open {
        OpenOptions options;
        OpenHandler done;
        std::uint64_t serial = 0;
    };
    struct Save {
        SaveOptions options;
        SaveHandler done;
        std::uint64_t serial = 0;
    };
    // One serial counter serves both queues, so serials are unique across open and save requests;
    // the closer finds its request by serial, not position, because earlier requests may already
    // have left the queue.
    Close runOpenPanel(const OpenOptions& options, OpenHandler done) override {
        opened.push_back({options, std::move(done), ++serial_});
        return closer(opened, serial_);
    }
    Close runSavePanel(const SaveOptions& options, SaveHandler done) override {
        saved.push_back({options, std::move(done), ++serial_});
        return closer(saved, serial_);
    }
    std::deque<Open> opened;
    std::deque<Save> saved;

private:
    template <class Queue>
    static Close closer(Queue& queue, std::uint64_t serial) {
        // The closer holds the queue by reference, so it must not outlive this object; if the test
        // already took the request out, it finds nothing and does nothing.
        return [&queue, serial] {
            for (auto it = queue.begin(); it != queue.end(); ++it)
                if (it->serial == serial) {
                    // The handler is moved out and the entry erased before the handler runs, so
                    // the handler sees the queue without its request.
                    auto done = std::move(it->done);
                    queue.erase(it);
                    done(std::nullopt);
                    return;
                }
        };
    }
    std::uint64_t serial_ = 0;
};

// Panels that answer every request as cancelled.
class CancellingFilePanels : public FilePanels {
public:
    Close runOpenPanel(const OpenOptions&, OpenHandler done) override {
        done(std::nullopt);
        return {};
    }
    Close runSavePanel(const SaveOptions&, SaveHandler done) override {
        done(std::nullopt);
        return {};
    }
};

// A player that plays nothing.
class SilentSoundPlayer : public SoundPlayer {
public:
    // Returning false means no play started, so Finished is never called.
    bool playFile(const std::filesystem::path&, Finished) override { return false; }
    bool playNamed(const std::string&, Finished) override { return false; }
};

// A workspace that opens nothing.
class ClosedWorkspace : public Workspace {
public:
    bool openURL(const std::string&) override { return false; }
};

}  // namespace quillon

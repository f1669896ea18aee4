#pragma once

#include <deque>
#include <mutex>

#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"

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
class ScriptedFilePanels : public FilePanels {
public:
    struct Open {
        OpenOptions options;
        OpenHandler done;
    };
    struct Save {
        SaveOptions options;
        SaveHandler done;
    };
    void runOpenPanel(const OpenOptions& options, OpenHandler done) override { opened.push_back({options, std::move(done)}); }
    void runSavePanel(const SaveOptions& options, SaveHandler done) override { saved.push_back({options, std::move(done)}); }
    std::deque<Open> opened;
    std::deque<Save> saved;
};

}  // namespace quillon

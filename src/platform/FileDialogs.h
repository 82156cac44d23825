#pragma once
// The desktop's file choosers, the warning question before a change that
// cannot be undone, and the window that shows how far a long task has got.
// The choosers do not block: they call back on the main thread once the user
// is done. The question is modal; the progress window is not.

#include "base/Registry.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace parlen {

struct SaveDialogRequest {
    QString title;
    // The name proposed in the name field (no folder).
    QString proposedName;
    // The extensions the chooser offers (without the dot).
    QStringList extensions;
    // Empty: the chooser's own default folder.
    QString startFolder;
};

struct OpenDialogRequest {
    // The chooser's title says what to choose.
    QString title;
    QStringList extensions;
    QString startFolder;
};

struct ConfirmationRequest {
    QString message;
    QString informativeText;
    // The first button is the default one; the question is answered with it.
    QString confirmButton;
    QString cancelButton;
};

struct ProgressRequest {
    QString title;
    // What the task works on (a file's name).
    QString detail;
};

// An open progress window; it closes when the handle is dropped.
class ProgressWindow {
public:
    virtual ~ProgressWindow() = default;
    // How much is done, from 0 to 1.
    virtual void setProgress(double fraction) = 0;
};

class QtFileDialogs;

class FileDialogs {
public:
    using DefaultImplementation = QtFileDialogs;
    using Chosen = std::function<void(std::optional<QString> path)>;
    virtual ~FileDialogs() = default;
    static FileDialogs& shared() { return Registry<FileDialogs>::get(); }

    // `chosen` gets the chosen file's path, or nothing when the user cancelled.
    virtual void chooseSaveLocation(const SaveDialogRequest& request, Chosen chosen) = 0;
    // One existing file (folders cannot be chosen).
    virtual void chooseFileToOpen(const OpenDialogRequest& request, Chosen chosen) = 0;
    // A warning; true only when the user chose the confirming button.
    virtual bool confirm(const ConfirmationRequest& request) = 0;
    // Opens a progress window that leaves the rest of the interface usable.
    virtual std::unique_ptr<ProgressWindow> showProgress(const ProgressRequest& request) = 0;
};

class QtFileDialogs : public FileDialogs {
public:
    void chooseSaveLocation(const SaveDialogRequest& request, Chosen chosen) override;
    void chooseFileToOpen(const OpenDialogRequest& request, Chosen chosen) override;
    bool confirm(const ConfirmationRequest& request) override;
    std::unique_ptr<ProgressWindow> showProgress(const ProgressRequest& request) override;
};

// Tests answer the choosers and the question by hand.
class FakeFileDialogs : public FileDialogs {
public:
    void chooseSaveLocation(const SaveDialogRequest& request, Chosen chosen) override
    {
        lastSave = request;
        pending = std::move(chosen);
    }
    void chooseFileToOpen(const OpenDialogRequest& request, Chosen chosen) override
    {
        lastOpen = request;
        pending = std::move(chosen);
    }
    bool confirm(const ConfirmationRequest& request) override
    {
        lastConfirmation = request;
        ++confirmations;
        return confirmAnswer;
    }
    // What a progress window showed, while it was open and after.
    struct Progress {
        ProgressRequest request;
        std::vector<double> values;
        bool open = true;
    };
    std::unique_ptr<ProgressWindow> showProgress(const ProgressRequest& request) override
    {
        auto shown = std::make_shared<Progress>(Progress { request, {}, true });
        progressWindows.push_back(shown);
        struct Window : ProgressWindow {
            std::shared_ptr<Progress> shown;
            explicit Window(std::shared_ptr<Progress> p) : shown(std::move(p)) { }
            ~Window() override { shown->open = false; }
            void setProgress(double fraction) override { shown->values.push_back(fraction); }
        };
        return std::make_unique<Window>(shown);
    }

    // Ends the open chooser with `path` (nothing: cancelled).
    void answer(std::optional<QString> path)
    {
        Chosen done = std::move(pending);
        pending = nullptr;
        if (done)
            done(std::move(path));
    }
    bool isOpen() const { return bool(pending); }

    std::optional<SaveDialogRequest> lastSave;
    std::optional<OpenDialogRequest> lastOpen;
    std::optional<ConfirmationRequest> lastConfirmation;
    int confirmations = 0;
    bool confirmAnswer = true;
    std::vector<std::shared_ptr<Progress>> progressWindows;
    Chosen pending;
};

} // namespace parlen

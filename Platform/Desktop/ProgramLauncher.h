#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// Starts desktop programs that live on their own (a settings panel, a file manager): found on
// PATH, started detached, never waited for. Main thread.
class ProgramLauncher {
public:
    virtual ~ProgramLauncher() = default;

    // Whether `program` is an executable on PATH (or an executable path).
    virtual bool isInstalled(const QString &program) const = 0;
    // True when it started; the program is not waited for.
    virtual bool launch(const QString &program, const QStringList &arguments) = 0;
};

// PATH lookup and QProcess::startDetached (a fork and exec; it returns once exec succeeded).
class DetachedProgramLauncher final : public ProgramLauncher {
public:
    bool isInstalled(const QString &program) const override;
    bool launch(const QString &program, const QStringList &arguments) override;
};

} // namespace platform

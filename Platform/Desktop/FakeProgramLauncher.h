#pragma once

#include "Platform/Desktop/ProgramLauncher.h"

#include <vector>

namespace platform {

// Programs a test lists as installed; records every start. Starting one that is not installed
// fails, as it would on the desktop.
class FakeProgramLauncher final : public ProgramLauncher {
public:
    struct Launch {
        QString program;
        QStringList arguments;
        bool operator==(const Launch &) const = default;
    };

    QStringList installed;

    bool isInstalled(const QString &program) const override { return installed.contains(program); }
    bool launch(const QString &program, const QStringList &arguments) override
    {
        if (!isInstalled(program))
            return false;
        m_launches.push_back({program, arguments});
        return true;
    }
    const std::vector<Launch> &launches() const { return m_launches; }

private:
    std::vector<Launch> m_launches;
};

} // namespace platform

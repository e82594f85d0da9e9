#pragma once

#include "Platform/Update/UpdateUserDriver.h"

#include <QStringList>

namespace platform {

// Answers "Version X is available" with the scripted choice and records what was shown, one
// line per call ("checking", "up to date 1.0", "ask 2.0", "progress", "installing",
// "error <description>", "dismiss"). Progress is recorded once per download.
class ScriptedUpdateUserDriver final : public UpdateUserDriver {
    Q_OBJECT

public:
    explicit ScriptedUpdateUserDriver(Choice answer = Choice::install, QObject *parent = nullptr)
        : UpdateUserDriver(parent), m_answer(answer)
    {
    }

    void setAnswer(Choice answer) { m_answer = answer; }
    const QStringList &shown() const { return m_shown; }
    qint64 lastReceived() const { return m_lastReceived; }

    void showChecking() override { m_shown << QStringLiteral("checking"); }
    void showUpToDate(const QString &currentVersion) override
    {
        m_shown << QStringLiteral("up to date ") + currentVersion;
    }
    QCoro::Task<Choice> askToInstall(QString version) override
    {
        m_shown << QStringLiteral("ask ") + version;
        co_return m_answer;
    }
    void showDownloadProgress(qint64 received, qint64 total) override
    {
        Q_UNUSED(total)
        if (m_shown.isEmpty() || m_shown.last() != QStringLiteral("progress"))
            m_shown << QStringLiteral("progress");
        m_lastReceived = received;
    }
    void showInstalling() override { m_shown << QStringLiteral("installing"); }
    void showError(const QString &description) override
    {
        m_shown << QStringLiteral("error ") + description;
    }
    void dismiss() override { m_shown << QStringLiteral("dismiss"); }

private:
    Choice m_answer;
    QStringList m_shown;
    qint64 m_lastReceived = 0;
};

} // namespace platform

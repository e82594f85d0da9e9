#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A small tmpfs of the test's own, for drills of a full disk or a read-only folder: mounted on
// a fresh temporary folder while it lives. Only in a mount namespace of the test's own: link
// tests/support/PrivateMounts.cpp, which moves the test executable into one before main().
class ScratchDisk {
public:
    explicit ScratchDisk(qsizetype bytes = 128 * 1024);
    ~ScratchDisk();
    ScratchDisk(const ScratchDisk &) = delete;
    ScratchDisk &operator=(const ScratchDisk &) = delete;

    bool isMounted() const { return m_mounted; }
    QString path() const { return m_dir.path(); }

    // Takes every free byte with one file of filler; free() removes it.
    bool fill();
    bool free();
    // Remounts the disk read-only, or writable again.
    bool setReadOnly(bool readOnly);

private:
    QByteArray options() const;

    QTemporaryDir m_dir;
    qsizetype m_bytes;
    bool m_mounted = false;
};

// True when the test executable runs in a mount namespace of its own whose mounts stay there
// (PrivateMounts.cpp linked, run as root).
bool privateMountsEntered();

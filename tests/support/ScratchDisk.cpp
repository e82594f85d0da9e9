/*
 * Mounts a tmpfs of the requested size on a temporary folder, but only inside a private mount
 * namespace. It can fill the disk with one file, remount it read-only or writable, and lazily
 * detaches it on destruction.
 */
#include "ScratchDisk.h"

#include <QFile>
#include <QStorageInfo>

#include <sys/mount.h>

namespace {

QByteArray mountPoint(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

ScratchDisk::ScratchDisk(qsizetype bytes) : m_bytes(bytes)
{
    // Tried only inside a private namespace, so the mount stays out of the machine's; otherwise
    // isMounted() is false.
    m_mounted = privateMountsEntered() && m_dir.isValid()
                && ::mount("vono-scratch", mountPoint(path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                           options().constData())
                       == 0;
}

ScratchDisk::~ScratchDisk()
{
    // Lazily: a process of the test may still have a file open on it.
    if (m_mounted)
        ::umount2(mountPoint(path()).constData(), MNT_DETACH);
}

QByteArray ScratchDisk::options() const
{
    // With the default size this gives "size=131072", with at most 256 inodes and the mount point
    // open to its owner only.
    return "size=" + QByteArray::number(m_bytes) + ",nr_inodes=256,mode=0700";
}

bool ScratchDisk::fill()
{
    QFile filler(path() + u"/filler");
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray block(4096, 'f');
    // Writes 4096-byte blocks until a write comes up short or a flush fails, which happens once
    // the disk is full.
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();
    // The disk counts as full once less than one block is left.
    return QStorageInfo(path()).bytesAvailable() < block.size();
}

bool ScratchDisk::free()
{
    return QFile::remove(path() + u"/filler");
}

bool ScratchDisk::setReadOnly(bool readOnly)
{
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    // The options are passed again so that the size and mode survive the remount.
    return ::mount(nullptr, mountPoint(path()).constData(), nullptr, flags, options().constData()) == 0;
}

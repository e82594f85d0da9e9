/*
 * Records every Log call as a Record tagged with its kind, in arrival order, so tests can read
 * them back whole or filtered. One mutex guards the vector in append, records, messages and clear,
 * so threads may write and read at the same time.
 */
#pragma once

#include "Platform/Log/Log.h"

#include <QStringList>

#include <mutex>
#include <vector>

namespace platform {

// Test sink: keeps every record in order, from any thread.
class CapturingLog final : public Log {
public:
    enum class Kind { Unified, SystemLine, StandardOutput };
    struct Record {
        Kind kind;
        QString subsystem;
        QString category;
        LogLevel level;
        QString message;
        // The defaulted equality compares every field, so a test can check a whole record against
        // an expected one.
        bool operator==(const Record &) const = default;
    };

    void write(const QString &subsystem, const QString &category, LogLevel level,
               const QString &message) override
    {
        append({Kind::Unified, subsystem, category, level, message});
    }
    void systemLine(const QString &line) override
    {
        // System and standard-output lines carry no subsystem or category and always use the Info
        // level.
        append({Kind::SystemLine, {}, {}, LogLevel::Info, line});
    }
    void standardOutput(const QString &line) override
    {
        append({Kind::StandardOutput, {}, {}, LogLevel::Info, line});
    }

    std::vector<Record> records() const
    {
        const std::lock_guard lock(m_mutex);
        // Returns a copy taken under the lock, so the caller can walk it while other threads keep
        // appending.
        return m_records;
    }
    // The messages of one kind (and, for the unified log, one category when given), in order.
    QStringList messages(Kind kind, const QString &category = {}) const
    {
        const std::lock_guard lock(m_mutex);
        QStringList out;
        for (const Record &r : m_records) {
            // An empty category matches every record of the kind. Only Unified records ever have a
            // category, so a non-empty one matches nothing of the other kinds.
            if (r.kind == kind && (category.isEmpty() || r.category == category))
                out << r.message;
        }
        return out;
    }
    void clear()
    {
        const std::lock_guard lock(m_mutex);
        m_records.clear();
    }

private:
    void append(Record record)
    {
        const std::lock_guard lock(m_mutex);
        m_records.push_back(std::move(record));
    }

    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

} // namespace platform

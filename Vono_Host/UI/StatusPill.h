#pragma once

#include "Vono_Host/Status/HostStatusService.h"

#include <QWidget>

class QLabel;

namespace vono::ui {

class Dot;

// The host's connection state as a coloured dot and a word; the error's message is not shown.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    explicit StatusPill(QWidget *parent = nullptr);
    void setState(const HostStatusService::ConnectionState &state);

    QString text() const;
    QColor dotColor() const;

    // The word and the dot colour of a state.
    static QString textFor(HostStatusService::ConnectionState::Kind kind);
    static QColor colorFor(HostStatusService::ConnectionState::Kind kind);

private:
    Dot *m_dot;
    QLabel *m_text;
};

} // namespace vono::ui

#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

class QHBoxLayout;

namespace vono::ui {

// A rounded rectangle behind its children, optionally outlined (cards, badges, the toast).
class RoundedPanel : public QFrame {
    Q_OBJECT
public:
    RoundedPanel(const QColor &fill, qreal radius, QWidget *parent = nullptr);
    void setFill(const QColor &fill);
    void setStroke(const QColor &stroke, qreal width = 1.0);
    // Drawn as a capsule: the radius is half the height.
    void setCapsule(bool capsule);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill;
    QColor m_stroke;
    qreal m_strokeWidth = 0;
    qreal m_radius;
    bool m_capsule = false;
};

// One symbol, drawn at a pixel size in a colour.
class SymbolLabel : public QLabel {
    Q_OBJECT
public:
    SymbolLabel(const QString &symbol, int size, const QColor &color, QWidget *parent = nullptr);
    void setSymbol(const QString &symbol, const QColor &color);
    const QString &symbol() const { return m_symbol; }
    const QColor &color() const { return m_color; }

private:
    QString m_symbol;
    int m_size;
    QColor m_color;
};

// A filled circle (the status dots).
class Dot : public QWidget {
    Q_OBJECT
public:
    Dot(int diameter, const QColor &color, QWidget *parent = nullptr);
    void setColor(const QColor &color);
    const QColor &color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};

// A small indeterminate progress spinner. Its timer runs only while it is visible, so a window
// that shows none costs nothing; with reduced motion it holds still.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int diameter, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer m_timer;
    int m_step = 0;
};

// A switch-style toggle that shows what its owner holds and reports the user's wish: a click,
// the space key and an accessibility "Toggle" (which calls toggle()) all flip it and emit
// turned(); the owner acts and then shows the value it really holds with setOn().
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    // Shows `on` without reporting it as the user's wish.
    void setOn(bool on);

Q_SIGNALS:
    void turned(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_settingFromOwner = false;
};

// A push button whose label fills its width and can switch to a spinner with a text.
class BusyButton : public QPushButton {
    Q_OBJECT
public:
    explicit BusyButton(QWidget *parent = nullptr);
    void setIdleLabel(const QIcon &icon, const QString &text);
    void setBusy(bool busy, const QString &busyText = {});
    bool isBusy() const { return m_busy; }
    // The text a person reads on the button now.
    QString shownText() const;

private:
    QWidget *m_busyContent;
    QLabel *m_busyText;
    QIcon m_idleIcon;
    QString m_idleText;
    bool m_busy = false;
};

// A horizontal line between parts of a window.
QFrame *divider(QWidget *parent, double opacity = 0.12);

} // namespace vono::ui

/*
 * Small painted widgets shared by the host's windows: a rounded or capsule panel, a symbol label,
 * a status dot, a spinner, a switch, a button with a busy state, and a divider built from the
 * panel. Setters store their value and then repaint or replace the pixmap, so painting reads only
 * fields. The spinner advances from a timer that runs between its show and hide events. BusyButton
 * lays a spinner-and-text row over itself and keeps the idle icon and text so it can restore them
 * when busy ends.
 */
#include "Vono_Host/UI/Widgets.h"

#include "Vono_Host/UI/Symbols.h"
#include "Vono_Host/UI/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace vono::ui {

RoundedPanel::RoundedPanel(const QColor &fill, qreal radius, QWidget *parent)
    : QFrame(parent), m_fill(fill), m_radius(radius)
{
}

void RoundedPanel::setFill(const QColor &fill)
{
    m_fill = fill;
    update();
}

void RoundedPanel::setStroke(const QColor &stroke, qreal width)
{
    m_stroke = stroke;
    m_strokeWidth = width;
    update();
}

void RoundedPanel::setCapsule(bool capsule)
{
    m_capsule = capsule;
    update();
}

void RoundedPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A stroke is centred on the path's edge, so the shape is inset by half the stroke width to
    // keep the outline inside the widget; width 2 gives a 1px inset on every side.
    const qreal inset = m_stroke.isValid() ? m_strokeWidth / 2 : 0;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // A capsule ignores m_radius: a panel 24px tall with no stroke gets a radius of 12.
    const qreal radius = m_capsule ? r.height() / 2 : m_radius;
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    painter.fillPath(path, m_fill);
    // The outline is drawn over the fill only when a valid colour and a positive width were both
    // set.
    if (m_stroke.isValid() && m_strokeWidth > 0) {
        painter.setPen(QPen(m_stroke, m_strokeWidth));
        painter.drawPath(path);
    }
}

SymbolLabel::SymbolLabel(const QString &symbol, int size, const QColor &color, QWidget *parent)
    : QLabel(parent), m_size(size)
{
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    setSymbol(symbol, color);
}

void SymbolLabel::setSymbol(const QString &symbol, const QColor &color)
{
    // Unchanged input keeps the current pixmap instead of rendering it again.
    if (symbol == m_symbol && color == m_color)
        return;
    m_symbol = symbol;
    m_color = color;
    // The pixmap is rendered at the device pixel ratio in effect at this call, so it is sharp on
    // high-density screens.
    setPixmap(symbols::pixmap(symbol, m_size, color, devicePixelRatioF()));
}

Dot::Dot(int diameter, const QColor &color, QWidget *parent) : QWidget(parent), m_color(color)
{
    setFixedSize(diameter, diameter);
}

void Dot::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void Dot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(QRectF(rect()));
}

Spinner::Spinner(int diameter, QWidget *parent) : QWidget(parent)
{
    setFixedSize(diameter, diameter);
    // Twelve steps of 80 ms each make a full turn in 960 ms.
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % 12;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const qreal outer = width() / 2.0;
    for (int i = 0; i < 12; ++i) {
        // Age counts the steps since spoke i was the head. At step 3, spoke 3 has age 0 and is
        // opaque, spoke 2 has age 1, and spoke 4 has age 11, with alpha 2/13, about 0.15.
        const int age = (m_step - i + 12) % 12;
        QColor c = theme::primaryText();
        c.setAlphaF(float(1.0 - age / 13.0));
        // The pen is a ninth of the width but at least 1.5; a 14px spinner gets about 1.56.
        painter.setPen(QPen(c, qMax(1.5, width() / 9.0), Qt::SolidLine, Qt::RoundCap));
        // Spoke i sits at i × 30 degrees; subtracting 90 puts spoke 0 straight up, because y grows
        // downwards.
        const qreal angle = qDegreesToRadians(i * 30.0 - 90.0);
        const QPointF dir(qCos(angle), qSin(angle));
        // Each spoke runs from 45% to 90% of the radius, leaving the centre empty.
        painter.drawLine(centre + dir * outer * 0.45, centre + dir * outer * 0.9);
    }
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Under reduced motion the timer never starts, so the spinner paints one still frame.
    if (!motion::reduced())
        m_timer.start();
}

void Spinner::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

Switch::Switch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // toggled fires for clicks and for setChecked alike; the flag filters out the owner's own
    // changes, so turned reports only the user's.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        if (!m_settingFromOwner)
            Q_EMIT turned(on);
    });
}

void Switch::setOn(bool on)
{
    // The flag must surround setChecked, because toggled reaches the lambda during that call.
    m_settingFromOwner = true;
    setChecked(on);
    m_settingFromOwner = false;
}

QSize Switch::sizeHint() const
{
    return {32, 18};
}

void Switch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 32×18 track is centred in the widget, whatever size the widget has.
    const QRectF track = QRectF(0, 0, 32, 18).translated(QRectF(rect()).center() - QPointF(16, 9));
    QColor trackColor = isChecked() ? theme::accent() : theme::white(0.18);
    // A disabled switch draws its track at half the alpha.
    if (!isEnabled())
        trackColor.setAlphaF(trackColor.alphaF() * 0.5f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, 9, 9);
    const qreal knob = 14;
    // A 14px knob with a 2px margin: on a track from x 0 to 32, checked gives x 16 and unchecked
    // gives x 2, and from y 2 it ends 2px above the 18px bottom.
    const qreal x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        painter.setPen(QPen(theme::accent().lighter(130), 1));
        painter.setBrush(Qt::NoBrush);
        // The focus ring lies 1px outside the track, with a radius one larger to stay parallel.
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), 10, 10);
    }
}

BusyButton::BusyButton(QWidget *parent) : QPushButton(parent)
{
    // The overlay ignores the mouse, so clicks pass through to the button beneath it.
    m_busyContent = new QWidget(this);
    m_busyContent->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(m_busyContent);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch();
    row->addWidget(new Spinner(14, m_busyContent));
    m_busyText = new QLabel(m_busyContent);
    m_busyText->setObjectName(QStringLiteral("busyText"));
    row->addWidget(m_busyText);
    row->addStretch();
    auto *overlay = new QHBoxLayout(this);
    overlay->setContentsMargins(0, 0, 0, 0);
    overlay->addWidget(m_busyContent);
    // Hidden until setBusy(true).
    m_busyContent->hide();
    // The label fills the width it is given and never widens its container.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumWidth(0);
}

void BusyButton::setIdleLabel(const QIcon &icon, const QString &text)
{
    m_idleIcon = icon;
    m_idleText = text;
    // While busy, the new label is only stored; setBusy(false) applies it.
    if (!m_busy) {
        setIcon(icon);
        setText(text);
        setAccessibleName(text);
    }
}

void BusyButton::setBusy(bool busy, const QString &busyText)
{
    m_busy = busy;
    if (busy) {
        // The button's own icon and text are cleared so only the overlay shows; the label copies
        // the button's font to match it.
        setIcon(QIcon());
        setText(QString());
        m_busyText->setText(busyText);
        m_busyText->setFont(font());
        theme::setTextColor(m_busyText, theme::white(0.6));
        m_busyContent->show();
        // The accessible name follows whatever text is visible.
        setAccessibleName(busyText);
    } else {
        m_busyContent->hide();
        setIcon(m_idleIcon);
        setText(m_idleText);
        setAccessibleName(m_idleText);
    }
}

QString BusyButton::shownText() const
{
    // While busy, the button's own text is empty, so the overlay label supplies it.
    return m_busy ? m_busyText->text() : text();
}

QFrame *divider(QWidget *parent, double opacity)
{
    // A 1px-tall panel with no radius and a white fill at the given opacity, 0.12 by default.
    auto *line = new RoundedPanel(theme::white(opacity), 0, parent);
    line->setFixedHeight(1);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return line;
}

} // namespace vono::ui

/*
 * Implements the shared look: a font per text style, fixed colours, label factories, button looks
 * set by style sheets, a dark palette and the reduced-motion flag. font() starts from the
 * application font, or the system fixed-width font, and sets a pixel size and a weight. label()
 * builds on font(), and secondaryLabel() builds on label(). The dark palette is built afresh on
 * each call and goes either onto one window or onto the whole application.
 */
#include "Vono_Host/UI/Theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace vono::ui {

namespace theme {

QFont font(TextStyle style, Weight weight, bool monospaced)
{
    QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    int pixels = 13;
    bool semibold = false;
    switch (style) {
    case TextStyle::title: pixels = 22; break;
    case TextStyle::title2: pixels = 17; break;
    // headline is the only style that raises the weight by itself: headline with Weight::regular
    // still comes out DemiBold.
    case TextStyle::headline: pixels = 13; semibold = true; break;
    case TextStyle::body: pixels = 13; break;
    case TextStyle::callout: pixels = 12; break;
    case TextStyle::subheadline: pixels = 11; break;
    case TextStyle::footnote: pixels = 10; break;
    case TextStyle::caption: pixels = 10; break;
    case TextStyle::caption2: pixels = 10; break;
    }
    f.setPixelSize(pixels);
    // An explicit bold wins over the headline's semibold; semibold never lowers a bold request.
    if (weight == Weight::bold)
        f.setWeight(QFont::Bold);
    else if (weight == Weight::semibold || semibold)
        f.setWeight(QFont::DemiBold);
    return f;
}

QColor accent() { return QColor(0x0A, 0x84, 0xFF); }
QColor primaryText() { return QColor(0xF2, 0xF2, 0xF7); }
QColor secondaryText() { return QColor(0xA1, 0xA1, 0xAA); }
QColor green() { return QColor(0x32, 0xD7, 0x4B); }
QColor yellow() { return QColor(0xFF, 0xD6, 0x0A); }
QColor red() { return QColor(0xFF, 0x45, 0x3A); }
QColor orange() { return QColor(0xFF, 0x9F, 0x0A); }
QColor gray() { return QColor(0x98, 0x98, 0x9D); }
// Opacity is scaled to 0–255 and rounded: 0.35 gives alpha 89, 0.10 gives 26.
QColor white(double opacity) { return QColor(255, 255, 255, qRound(255 * opacity)); }
QColor black(double opacity) { return QColor(0, 0, 0, qRound(255 * opacity)); }

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    // All three groups are set, so the colour holds when the widget is disabled or its window is
    // unfocused; labels read WindowText and editable widgets read Text.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::WindowText, color);
        palette.setColor(group, QPalette::Text, color);
    }
    widget->setPalette(palette);
}

QLabel *label(const QString &text, TextStyle style, QWidget *parent, Weight weight)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font(style, weight));
    l->setWordWrap(true);
    // Plain text, so any markup in the given string is shown as typed rather than rendered.
    l->setTextFormat(Qt::PlainText);
    return l;
}

QString breakablePaths(QString text)
{
    return text.replace(u'/', QStringLiteral("/\u200B"));
}

QLabel *secondaryLabel(const QString &text, TextStyle style, QWidget *parent)
{
    QLabel *l = label(text, style, parent);
    setTextColor(l, secondaryText());
    return l;
}

void makeProminent(QPushButton *button, bool large)
{
    const QColor a = accent();
    // Placeholders: %1 fill, %2 vertical padding, %3 hover fill, %4 pressed fill, %5 horizontal
    // padding; large buttons pad 8 by 14 pixels, others 4 by 8.
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: %1; color: white; border: none; border-radius: 6px; padding: %2px %5px; }"
        "QPushButton:hover { background: %3; }"
        "QPushButton:pressed { background: %4; }"
        "QPushButton:disabled { background: rgba(255,255,255,0.10); color: rgba(255,255,255,0.35); }")
                              .arg(a.name(), QString::number(large ? 8 : 4), a.lighter(112).name(),
                                   a.darker(115).name(), QString::number(large ? 14 : 8)));
    // The font is set outside the style sheet, so the sheet only controls colours, border and
    // padding.
    button->setFont(font(large ? TextStyle::body : TextStyle::callout, Weight::semibold));
    button->setCursor(Qt::PointingHandCursor);
}

void makeBorderless(QPushButton *button)
{
    button->setFlat(true);
    // Transparent at rest; only a press shows a faint rounded highlight.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px; background: transparent; }"
                                         "QPushButton:pressed { background: rgba(255,255,255,0.12); border-radius: 4px; }"));
    button->setCursor(Qt::PointingHandCursor);
}

void makeLink(QPushButton *button)
{
    button->setFlat(true);
    button->setFont(font(TextStyle::footnote));
    // Only the hover state adds an underline; the colour is the secondary text colour's name.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; background: transparent; color: %1; }"
                                         "QPushButton:hover { text-decoration: underline; }")
                              .arg(secondaryText().name()));
    button->setCursor(Qt::PointingHandCursor);
}

namespace {
QPalette darkPalette()
{
    QPalette p;
    const QColor window_(0x1E, 0x1E, 0x22);
    const QColor base(0x26, 0x26, 0x2B);
    const QColor button(0x3A, 0x3A, 0x40);
    // Active and Inactive get the same colours, so a window looks the same whether or not it has
    // focus; Disabled is set separately below.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, window_);
        p.setColor(group, QPalette::WindowText, primaryText());
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, window_);
        p.setColor(group, QPalette::Text, primaryText());
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, primaryText());
        p.setColor(group, QPalette::Highlight, accent());
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::ToolTipBase, base);
        p.setColor(group, QPalette::ToolTipText, primaryText());
        p.setColor(group, QPalette::PlaceholderText, secondaryText());
        p.setColor(group, QPalette::Link, accent());
        p.setColor(group, QPalette::Light, button.lighter(130));
        p.setColor(group, QPalette::Midlight, button.lighter(115));
        p.setColor(group, QPalette::Mid, button.darker(120));
        p.setColor(group, QPalette::Dark, window_.darker(140));
        p.setColor(group, QPalette::Shadow, Qt::black);
    }
    // Disabled text roles use white at 35% opacity, and disabled buttons a darker fill; roles not
    // set here keep QPalette's defaults.
    p.setColor(QPalette::Disabled, QPalette::Window, window_);
    p.setColor(QPalette::Disabled, QPalette::Base, base);
    p.setColor(QPalette::Disabled, QPalette::Button, button.darker(130));
    p.setColor(QPalette::Disabled, QPalette::WindowText, white(0.35));
    p.setColor(QPalette::Disabled, QPalette::Text, white(0.35));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, white(0.35));
    return p;
}
} // namespace

void applyDark(QWidget *window)
{
    window->setPalette(darkPalette());
    // Without autofill the window would not paint its own Window colour behind its children.
    window->setAutoFillBackground(true);
}

void applyToApplication()
{
    // Fusion draws its controls from the palette, so the dark colours reach menus and tooltips
    // too.
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(darkPalette());
}

} // namespace theme

namespace motion {
namespace {
// A plain bool with no locking or atomics; it starts false, so motion plays until setReduced(true)
// is called.
bool g_reduced = false;
}
bool reduced() { return g_reduced; }
void setReduced(bool reduced) { g_reduced = reduced; }
} // namespace motion

} // namespace vono::ui

#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace vono::ui {

// The windows' look in one place: a dark scheme, the system colours the views name, and text
// styles sized in pixels (the design's points are logical pixels).
namespace theme {

enum class TextStyle { title, title2, headline, body, callout, subheadline, footnote, caption, caption2 };
enum class Weight { regular, semibold, bold };

QFont font(TextStyle style, Weight weight = Weight::regular, bool monospaced = false);

QColor accent();
QColor primaryText();
QColor secondaryText();
QColor green();
QColor yellow();
QColor red();
QColor orange();
QColor gray();
// Black or white with an alpha between 0 and 1.
QColor white(double opacity);
QColor black(double opacity);

// Text colour of a label, also when it is disabled or inside a style-sheeted parent.
void setTextColor(QWidget *widget, const QColor &color);
QLabel *label(const QString &text, TextStyle style, QWidget *parent, Weight weight = Weight::regular);
QLabel *secondaryLabel(const QString &text, TextStyle style, QWidget *parent);
// `text` with a break opportunity after every '/', so that a wrapped label can break a long
// path instead of growing past its window.
QString breakablePaths(QString text);

// "Bordered prominent": filled with the accent colour; large buttons are taller.
void makeProminent(QPushButton *button, bool large = false);
// A borderless button showing only its icon.
void makeBorderless(QPushButton *button);
// A button that reads like a link.
void makeLink(QPushButton *button);

// The dark palette on a top-level window and everything in it.
void applyDark(QWidget *window);
// The whole application: the Fusion style with the dark palette, so menus and tooltips (windows
// of their own) match the windows they open from.
void applyToApplication();

// Gives a widget its object name and its accessible name in one call.
template <typename W>
W *named(W *widget, const QString &objectName, const QString &accessibleName)
{
    widget->setObjectName(objectName);
    widget->setAccessibleName(accessibleName);
    return widget;
}

} // namespace theme

// Reduced motion: the toast appears and goes without sliding and spinners hold still. Set by
// tests that compare screenshots, and by whoever wants a quieter desktop.
namespace motion {
bool reduced();
void setReduced(bool reduced);
} // namespace motion

} // namespace vono::ui

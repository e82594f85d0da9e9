#pragma once

// A real pointer click at a root position, as the X server delivers it (XTest through xdotool):
// what a person's click does, grabs and popups included, in whichever process owns the window.
#include <QPoint>
#include <QProcess>
#include <QString>

namespace test_pointer {

inline bool click(QPoint at)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

} // namespace test_pointer

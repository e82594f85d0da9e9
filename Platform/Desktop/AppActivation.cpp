#include "Platform/Desktop/AppActivation.h"

#include <QGuiApplication>

namespace platform {

QtAppActivation::QtAppActivation(QObject *parent) : AppActivation(parent)
{
    // Without a GUI application (a core-only process) nothing ever becomes active.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                Q_EMIT becameActive();
        });
    }
}

} // namespace platform

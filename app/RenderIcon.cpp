// Build tool: renders the logo's SVG to square PNGs for the hicolor icon theme.
//   vono-render-icon <logo.svg> <output folder> <size>...
// writes <output folder>/<size>x<size>/apps/<name>.png for each size, <name> from
// VONO_ICON_NAME in the environment or "icon".
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char **argv)
{
    // Painting into an image needs no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4) {
        std::fprintf(stderr, "usage: vono-render-icon <svg> <output folder> <size>...\n");
        return 2;
    }
    QSvgRenderer renderer(arguments.at(1));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "vono-render-icon: cannot read %s\n", qPrintable(arguments.at(1)));
        return 1;
    }
    const QString name = qEnvironmentVariable("VONO_ICON_NAME", QStringLiteral("icon"));
    for (const QString &sizeText : arguments.mid(3)) {
        bool ok = false;
        const int size = sizeText.toInt(&ok);
        if (!ok || size <= 0 || size > 4096)
            return 2;
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        renderer.render(&painter);
        painter.end();
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(arguments.at(2)).arg(size);
        if (!QDir().mkpath(folder) || !image.save(folder + u'/' + name + u".png")) {
            std::fprintf(stderr, "vono-render-icon: cannot write into %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}

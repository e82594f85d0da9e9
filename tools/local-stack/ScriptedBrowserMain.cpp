// vono-scripted-browser: a browser for a desktop nobody sits at. Opens the page, follows its
// redirect and, when that leads to a URL of another scheme (the sign-in's vevezidu:// redirect),
// starts the scheme's handler with it, as the desktop would.
//
//   vono-scripted-browser <scheme handler program> <url>
//
// As $BROWSER, xdg-open gives it the URL; the run command sets it up so that the local stack's
// sign-in, which it approves for the run's secret (VONO_SIGN_IN_APPROVAL, sent with every page),
// comes back to the host. Exits 0 once the handler ran.
#include "ScriptedBrowser.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: vono-scripted-browser <scheme handler program> <url>\n");
        return 2;
    }
    ScriptedBrowser browser(arguments.at(1));
    int status = 1;
    browser.onFailure = [&status](const QString &why) {
        std::fprintf(stderr, "vono-scripted-browser: %s\n", qPrintable(why));
        status = 1;
        QCoreApplication::exit(status);
    };
    QObject::connect(&browser, &ScriptedBrowser::handlerFinished, &app, [](int exitCode) {
        QCoreApplication::exit(exitCode == 0 ? 0 : 1);
    });
    browser.open(QUrl(arguments.at(2)));
    return app.exec();
}

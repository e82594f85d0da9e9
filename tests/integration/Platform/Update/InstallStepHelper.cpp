// Installs an update archive and is killed (SIGKILL, nothing tidied) right after the step named
// on its command line, as a power cut or an OOM kill would stop the application mid-update.
//   install-step-helper <archive> <prefix> <executable> <marker> <step number>
#include "Platform/Update/UpdateInstaller.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 6)
        return 2;
    const int stopAfter = arguments.at(5).toInt();
    const auto installed = platform::installArchiveNow(
        arguments.at(1), arguments.at(2), arguments.at(3), arguments.at(4), [stopAfter](platform::InstallStep step) {
            if (int(step) == stopAfter)
                std::raise(SIGKILL);
        });
    if (!installed)
        std::fprintf(stderr, "%s\n", qPrintable(installed.error().description));
    return installed ? 0 : 1;
}

// The windows' costs on a private X server with a system tray (tests/env/desktop-env --display
// single --tray): the popover opened by an XTest click on the tray icon, timed from the click's
// arrival to the popover's first paint; the Settings window from show() to its first paint, cold
// (made anew) and warm (shown again); and the process's CPU while the popover stays open and
// nothing changes. The services run on fakes and virtual time, as in the window tests.
#include "unit/Vono_Host/UI/UiTestSupport.h"

#include "Vono_Host/UI/MenuBarExtra.h"
#include "Vono_Host/UI/MenuBarLabel.h"
#include "support/PointerClick.h"
#include "support/Waiting.h"
#include "ProcessCpu.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWindow>

#include <algorithm>
#include <cstdio>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Fires once after the watched widget's next paint.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget *widget) : m_widget(widget) { widget->installEventFilter(this); }
    bool painted = false;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint)
            painted = true;
        return false;
    }

private:
    QWidget *m_widget;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const int openings = 50;
    ui_test::UiFixture f;
    vono::ui::motion::setReduced(false); // as a user sees it
    f.storeSession();
    f.launch();
    f.relayReady();

    if (!test_wait::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) {
        std::fprintf(stderr, "ui_bench: no system tray (run it under desktop-env --tray)\n");
        return 1;
    }
    vono::ui::MenuBarExtra extra(f.popoverEnvironment());
    extra.label().show();
    test_wait::waitUntil([] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0 && w->windowHandle()
                && w->windowHandle()->isExposed())
                return true;
        }
        return false;
    });
    const QPoint icon = extra.label().trayIcon().geometry().center();

    QElapsedTimer clock;
    qint64 clickArrived = 0;
    qint64 painted = 0;
    QObject::connect(&extra.label().trayIcon(), &QSystemTrayIcon::activated, [&] { clickArrived = clock.nsecsElapsed(); });
    QObject::connect(&extra, &vono::ui::MenuBarExtra::opened, [&] { painted = clock.nsecsElapsed(); });
    std::vector<double> popoverMs;
    std::vector<double> popoverWithXdotoolMs;
    for (int i = 0; i < openings; ++i) {
        clickArrived = painted = 0;
        clock.start();
        test_pointer::click(icon);
        if (!test_wait::waitUntil([&] { return painted != 0; }, 5000)) {
            std::fprintf(stderr, "ui_bench: opening %d never painted (click arrived %d, visible %d)\n", i,
                         int(clickArrived != 0), int(extra.popover()->isVisible()));
            return 1;
        }
        popoverMs.push_back(double(painted - clickArrived) / 1e6);
        popoverWithXdotoolMs.push_back(double(painted) / 1e6);
        // Closed as a person closes it: a click elsewhere.
        test_pointer::click(QPoint(200, 900));
        test_wait::waitUntil([&] { return !extra.popover()->isVisible(); }, 5000);
    }

    // Idle with the popover open: no timer or animation may run while nothing changes.
    extra.open(QRect(icon, QSize(1, 1)));
    test_wait::waitUntil([&] { return extra.popover()->isVisible(); });
    test_wait::runFor(4000); // let the restored-session toast come and go
    const double cpuBefore = ProcessCpu::take().processSeconds;
    QElapsedTimer idle;
    idle.start();
    test_wait::runFor(10000);
    const double idleCpu = (ProcessCpu::take().processSeconds - cpuBefore) / (double(idle.nsecsElapsed()) / 1e9) * 100.0;
    extra.close();

    std::vector<double> coldMs;
    std::vector<double> warmMs;
    std::unique_ptr<vono::ui::SettingsView> settings;
    for (int i = 0; i < openings; ++i) {
        QElapsedTimer t;
        t.start();
        settings = std::make_unique<vono::ui::SettingsView>(f.settingsEnvironment());
        PaintWatch watch(settings.get());
        settings->show();
        test_wait::waitUntil([&] { return watch.painted; }, 5000);
        coldMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    for (int i = 0; i < openings; ++i) {
        settings->hide();
        QCoreApplication::processEvents();
        PaintWatch watch(settings.get());
        QElapsedTimer t;
        t.start();
        settings->show();
        test_wait::waitUntil([&] { return watch.painted; }, 5000);
        warmMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    std::printf("popover open, click arrival to first paint: median %.2f ms (max %.2f) over %d\n", median(popoverMs),
                *std::max_element(popoverMs.begin(), popoverMs.end()), openings);
    std::printf("popover open, xdotool start to first paint: median %.2f ms\n", median(popoverWithXdotoolMs));
    std::printf("settings open, made anew, show() to first paint: median %.2f ms over %d\n", median(coldMs), openings);
    std::printf("settings open, shown again, show() to first paint: median %.2f ms over %d\n", median(warmMs), openings);
    std::printf("idle CPU with the popover open: %.2f %% of a core over 10 s\n", idleCpu);
    return 0;
}

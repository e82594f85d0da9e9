/*
 * Drives the product end to end from outside: it starts the host and stack executables, registers
 * a scripted browser with the desktop, reads /proc to see what a process holds and uses, steers a
 * browser viewer page over DevTools, and asks X tools where windows are. HostProcess and
 * StackProcess both go through PrintingProcess::launch, which owns one QProcess per run and
 * collects its merged output. Viewer::open must succeed first, since every other Viewer call
 * evaluates script in the page it attaches. picture() and find() both prepend the shared ReadFrame
 * script, which draws the current video frame into the page's canvas and defines box().
 */
#include "ProductRig.h"

#include "Waiting.h"
#include "support/Await.h"

#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"
#include "IssuedToken.h"
#include "LocalStack.h"
#include "SignInApproval.h"
#include "Platform/Desktop/XdgAutostartLoginItem.h"
#include "Platform/Keychain/SecretServiceKeychain.h"

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>

#include <chrono>
#include <unistd.h>

// Each launch destroys any earlier QProcess and empties the kept output, so output() only ever
// holds this run's text. Standard error is merged into standard output so the two stay interleaved
// in one buffer. The result is only whether the program started within 10 seconds, not whether it
// keeps running.
bool PrintingProcess::launch(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    m_process = std::make_unique<QProcess>();
    m_output.clear();
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // This handler only gathers bytes while Qt delivers readyRead, which is why output(), stop()
    // and ending() callers also drain readAll() themselves.
    QObject::connect(m_process.get(), &QProcess::readyRead, [this] { m_output += m_process->readAll(); });
    m_process->start(program, arguments);
    return m_process->waitForStarted(10'000);
}

// Does nothing when nothing was launched or the process has already ended. It sends SIGTERM first
// and polls for up to 10 seconds before SIGKILL; the final wait reaps it, and the last readAll()
// keeps whatever it printed after the last readyRead.
void PrintingProcess::stop()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->terminate();
    if (!test_wait::waitUntil([this] { return m_process->state() == QProcess::NotRunning; }, 10'000))
        m_process->kill();
    m_process->waitForFinished(5'000);
    m_output += m_process->readAll();
}

// Empty both before any launch and while the process runs, so callers can print it unconditionally
// in failure messages.
QString PrintingProcess::ending() const
{
    if (!m_process || running())
        return {};
    // A process killed by a signal reports that signal as its exit code.
    return m_process->exitStatus() == QProcess::CrashExit ? QStringLiteral("killed by signal %1").arg(m_process->exitCode())
                                                           : QStringLiteral("exit code %1").arg(m_process->exitCode());
}

// Not const because it first drains bytes Qt has buffered but not yet handed to the readyRead
// handler; the returned reference is to the kept buffer, which later calls extend.
const QByteArray &PrintingProcess::output()
{
    if (m_process)
        m_output += m_process->readAll();
    return m_output;
}

// Writes a desktop entry whose Exec line runs `browser` with `schemeHandler` as its first argument
// and the URL (%u) last; both paths go through quoteExecArgument before being joined with a space.
// The entry claims the http and https MIME scheme types. `why` must not be null, because every
// failure path writes to it.
bool installScriptedBrowser(const QString &browser, const QString &schemeHandler, QString *why)
{
    using platform::XdgAutostartLoginItem;
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + u"/applications";
    const QByteArray entry = "[Desktop Entry]\nType=Application\nName=Scripted browser\nNoDisplay=true\nExec="
                             + XdgAutostartLoginItem::quoteExecArgument(browser).toUtf8() + ' '
                             + XdgAutostartLoginItem::quoteExecArgument(schemeHandler).toUtf8()
                             + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    QFile file(folder + u"/vono-scripted-browser.desktop");
    // A short write counts as a failure just like an open failure; the comma expression stores the
    // reason and then returns false.
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write(entry) != entry.size())
        return *why = u"cannot write " + file.fileName(), false;
    file.close();
    // Both schemes must be made the default; the first xdg-mime call that times out after 30
    // seconds or exits non-zero stops the loop and reports its merged output.
    for (const char *scheme : {"x-scheme-handler/http", "x-scheme-handler/https"}) {
        QProcess mime;
        mime.setProcessChannelMode(QProcess::MergedChannels);
        mime.start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), QStringLiteral("vono-scripted-browser.desktop"),
                                                QString::fromLatin1(scheme)});
        if (!mime.waitForFinished(30'000) || mime.exitCode() != 0)
            return *why = u"xdg-mime failed: " + QString::fromLocal8Bit(mime.readAll()), false;
    }
    return true;
}

// The caller's variables are inserted last, so they can override the loopback-only flag and the
// xcb platform set just before. The environment and program are stored so that
// answersALaterLaunch() can repeat exactly this launch. An empty `program` falls back to the
// build-time VONO_HOST_LOCAL_BINARY path.
bool HostProcess::start(const QProcessEnvironment &added, const QString &program)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VONO_HOST_LOOPBACK_ONLY"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(added);
    m_environment = environment;
    m_program = program.isEmpty() ? QStringLiteral(VONO_HOST_LOCAL_BINARY) : program;
    return launch(m_program, {}, environment);
}
// A second copy gets the same environment and program. It succeeds only if that copy starts within
// `timeoutMs`, then ends within another `timeoutMs`, and exits normally with code 0, so the worst
// case is about twice the timeout. Any failure prints the copy's output to stderr, and a hung copy
// is killed first so it cannot linger.
bool HostProcess::answersALaterLaunch(int timeoutMs)
{
    if (!running())
        return false;
    QProcess later;
    later.setProcessEnvironment(m_environment);
    later.setProcessChannelMode(QProcess::MergedChannels);
    later.start(m_program, {});
    // The event loop keeps running meanwhile: the test's own servers answer the host.
    const bool ended = later.waitForStarted(timeoutMs)
                       && test_wait::waitUntil([&later] { return later.state() == QProcess::NotRunning; }, timeoutMs);
    if (!ended) {
        later.kill();
        later.waitForFinished(5'000);
        std::fprintf(stderr, "--- the later launch did not end:\n%s\n", later.readAll().constData());
        return false;
    }
    if (later.exitStatus() != QProcess::NormalExit || later.exitCode() != 0) {
        std::fprintf(stderr, "--- the later launch ended with %d:\n%s\n", later.exitCode(), later.readAll().constData());
        return false;
    }
    return true;
}


// The secret is put into this test process's own environment before launch, so the
// systemEnvironment() passed to the stack contains it. Processes the test starts later inherit it
// as well. An existing value is kept when it is at least MinimumLength long, so a value set
// outside the test wins.
bool StackProcess::start(const QString &program, quint16 port)
{
    // As the run command does: a secret for this run, which the stack and every scripted browser
    // started from here (the sign-in program's, the desktop's) get through the environment.
    if (qEnvironmentVariable(sign_in_approval::Environment).size() < sign_in_approval::MinimumLength)
        qputenv(sign_in_approval::Environment, issued_token::randomHex(32).toLatin1());
    if (!launch(program, {QStringLiteral("--port"), QString::number(port), QStringLiteral("--approve-sign-in")},
                QProcessEnvironment::systemEnvironment()))
        return false;
    // Polls until the banner appears or the process ends, then also requires it to still be
    // running. A stack that prints the banner and dies at once therefore fails, and so does one
    // that exits before printing.
    return test_wait::waitUntil([this] { return output().contains("vono-local-stack on ") || !running(); }, test_wait::StartUpMs)
           && running();
}

// Rescans all the output on each call and keeps the last match. The multiline option anchors each
// line separately. For example, the line `12:00:01.5 device registered: "desk", pairing code
// AB12-CD34 (relay id 7)` yields "AB12-CD34".
QString StackProcess::printedPairingCode()
{
    // What scripts/run.sh looks for in the same output.
    static const QRegularExpression line(
        QStringLiteral(R"(^[0-9:.]* device registered: ".*", pairing code ([0-9A-Z]{4}-[0-9A-Z]{4}) \(relay id .*\)$)"),
        QRegularExpression::MultilineOption);
    QString code;
    for (auto match = line.globalMatch(QString::fromUtf8(output())); match.hasNext();)
        code = match.next().captured(1);
    return code;
}

// The host binary's path is the only argument, and no environment is set, so the child inherits
// this process's, including the sign-in approval secret. It is killed after 60 seconds. A timeout
// or a crash returns -1 even though the output is still collected into `printed`.
int signInAsTheRunCommandDoes(const QString &program, QByteArray *printed)
{
    QProcess signIn;
    signIn.setProcessChannelMode(QProcess::MergedChannels);
    signIn.start(program, {QStringLiteral(VONO_HOST_LOCAL_BINARY)});
    const bool finished = test_wait::waitUntil([&] { return signIn.state() == QProcess::NotRunning; }, 60'000);
    if (!finished) {
        signIn.kill();
        signIn.waitForFinished(5'000);
    }
    if (printed)
        *printed = signIn.readAll();
    return finished && signIn.exitStatus() == QProcess::NormalExit ? signIn.exitCode() : -1;
}

namespace {

// The number of fd entries is reported through `descriptors`. Each socket descriptor's link target
// has a file name like "socket:[48213]", a 14-character name, and mid(8, 14 - 9) keeps the inode
// "48213". These inodes match the inode column of the /proc/net tables.
QSet<QByteArray> socketInodes(const QString &fdDirectory, int &descriptors)
{
    QSet<QByteArray> inodes;
    const QDir fds(fdDirectory);
    const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot);
    descriptors = int(entries.size());
    for (const QString &fd : entries) {
        const QString name = QFileInfo(QFileInfo(fds.filePath(fd)).symLinkTarget()).fileName();
        if (name.startsWith(u"socket:[") && name.endsWith(u']'))
            inodes.insert(name.mid(8, name.size() - 9).toLatin1());
    }
    return inodes;
}

// "0100007F:1F90" as the kernel prints IPv4 addresses; the IPv6 form as it stands.
QString address(const QByteArray &field)
{
    // Only the IPv4 form has an 8-digit address part. The IPv6 form has 32 digits, so it and
    // anything malformed come back unchanged.
    const QList<QByteArray> parts = field.split(':');
    if (parts.size() != 2 || parts[0].size() != 8)
        return QString::fromLatin1(field);
    const quint32 ip = parts[0].toUInt(nullptr, 16);
    return QStringLiteral("%1.%2.%3.%4:%5")
        .arg(ip & 0xff).arg((ip >> 8) & 0xff).arg((ip >> 16) & 0xff).arg(ip >> 24).arg(parts[1].toInt(nullptr, 16));
}

} // namespace

// Threads are the entries of /proc/<pid>/task. Sockets are found by matching each table row's
// inode (field 9) against the process's own socket inodes, using the tables in the process's own
// /proc/<pid>/net view. A table that cannot be opened is skipped, not reported.
HeldResources HeldResources::of(qint64 pid)
{
    HeldResources held;
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    held.threads = int(QDir(proc + u"task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    const QSet<QByteArray> mine = socketInodes(proc + u"fd", held.descriptors);
    for (const char *table : {"tcp", "tcp6", "udp", "udp6"}) {
        QFile file(proc + u"net/" + QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the header
        while (!file.atEnd()) {
            // After simplified(), the fields are sl, local address, remote address, state, queues,
            // timer, retransmits, uid, timeout and inode. Rows with fewer than 10 fields are
            // ignored.
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 10 || !mine.contains(fields[9]))
                continue;
            // State 0A is LISTEN in the TCP tables only. The first letter tells tcp and tcp6 from
            // udp and udp6, so every UDP socket is listed whatever its state.
            if (table[0] == 't' && fields[3] == "0A") // listening
                continue;
            held.inetSockets << QStringLiteral("%1 %2 -> %3 state %4")
                                    .arg(QString::fromLatin1(table), address(fields[1]), address(fields[2]),
                                         QString::fromLatin1(fields[3]));
        }
    }
    // key shmid perms size cpid lpid nattch ...
    QFile shm(QStringLiteral("/proc/sysvipc/shm"));
    // Counts segments whose creator pid (field 4) is this process and whose attach count (field 6)
    // is above zero. If the file cannot be read, the count stays 0.
    if (shm.open(QIODevice::ReadOnly)) {
        shm.readLine();
        while (!shm.atEnd()) {
            const QList<QByteArray> fields = shm.readLine().simplified().split(' ');
            if (fields.size() >= 7 && fields[4].toLongLong() == pid && fields[6].toInt() > 0)
                ++held.attachedSharedMemory;
        }
    }
    return held;
}

QString HeldResources::describe() const
{
    return QStringLiteral("%1 threads, %2 descriptors, %3 attached shared memory segments, sockets: [%4]")
        .arg(threads).arg(descriptors).arg(attachedSharedMemory).arg(inetSockets.join(QStringLiteral("; ")));
}

// Loads the stack's page at origin + "/", attaches DevTools, then waits until the document has
// loaded and has its code field. The && chain stops at the first stage that fails, and each stage
// may use the full start-up allowance.
bool Viewer::open(const QUrl &stackOrigin)
{
    // The browser's start-up and first page: what a busy machine draws out most.
    return m_browser.start(QUrl(stackOrigin.toString() + u"/"), true)
           && m_page.attach(m_browser.devToolsUrl(), test_wait::StartUpMs)
           && m_page.waitFor(QStringLiteral("document.readyState === 'complete' && document.getElementById('code')"),
                             test_wait::StartUpMs);
}

// The script ends in `true` so that a successful evaluation always has a value. True means the
// click ran, not that the connection was made.
bool Viewer::connect(const QString &pairingCode)
{
    return m_page
        .evaluate(u"document.getElementById('code').value = '" + pairingCode
                  + u"'; document.getElementById('connect').click(); true")
        .has_value();
}

// videoWidth stays 0 until the element has decoded the stream's first frame size, so this waits
// for actual video rather than just a connection.
bool Viewer::waitForVideo(int timeoutMs)
{
    return m_page.waitFor(QStringLiteral("document.getElementById('screen').videoWidth > 0"), timeoutMs);
}

// -1 distinguishes a failed evaluation from a video element that has shown no frames yet.
int Viewer::framesShown()
{
    const auto frames = m_page.evaluate(
        QStringLiteral("document.getElementById('screen').getVideoPlaybackQuality().totalVideoFrames"));
    return frames ? frames->toInt() : -1;
}

bool Viewer::disconnect()
{
    return m_page.evaluate(QStringLiteral("document.getElementById('disconnect').click(); true")).has_value();
}

namespace {

// Turns a value into a JavaScript literal. QJsonDocument only serialises arrays and objects, so
// the value is wrapped in a one-element array and the brackets are cut off. For example, ["it's"]
// becomes "it's" with its quotes, and [3] becomes 3.
QString jsonArgument(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// Each rectangle becomes [x, y, width, height] in fractions, the shape that box() in ReadFrame
// expects.
QJsonArray rectangles(const QList<QRectF> &regions)
{
    QJsonArray list;
    for (const QRectF &r : regions)
        list.append(QJsonArray{r.x(), r.y(), r.width(), r.height()});
    return list;
}

// The frame the video element shows, drawn into the page's own readback canvas: `pixels` is
// that frame's ImageData.
const QString ReadFrame = QStringLiteral(
    "const video = document.getElementById('screen'); const canvas = document.getElementById('readback');"
    "const width = video.videoWidth, height = video.videoHeight;"
    "if (!width || !height) return null;"
    "canvas.width = width; canvas.height = height;"
    "const context = canvas.getContext('2d', {willReadFrequently: true});"
    "context.drawImage(video, 0, 0, width, height);"
    "const pixels = context.getImageData(0, 0, width, height);"
    "const box = r => { const x0 = Math.max(0, Math.floor(r[0] * width)), y0 = Math.max(0, Math.floor(r[1] * height));"
    "  return [x0, y0, Math.min(width, Math.max(x0 + 1, Math.floor((r[0] + r[2]) * width))),"
    "          Math.min(height, Math.max(y0 + 1, Math.floor((r[1] + r[3]) * height)))]; };");

} // namespace

// Each region is averaged over the pixels box() gives it, and box() keeps at least one pixel, so n
// is never 0. Trace for a 1920x1080 frame and region (0.5, 0.5, 0.1, 0.1): columns 960 to 1151 and
// rows 540 to 647 are averaged, with alpha ignored. A video without a size makes the script return
// null, which becomes nullopt.
std::optional<Viewer::Picture> Viewer::picture(const QList<QRectF> &regions)
{
    const auto answer = m_page.evaluate(
        u"(() => {" + ReadFrame + u"const colours = " + jsonArgument(rectangles(regions))
        + u".map(r => { const [x0, y0, x1, y1] = box(r); const sum = [0, 0, 0]; let n = 0;"
          u"  for (let y = y0; y < y1; ++y) for (let x = x0; x < x1; ++x) {"
          u"    const i = (y * width + x) * 4; sum[0] += pixels.data[i]; sum[1] += pixels.data[i + 1];"
          u"    sum[2] += pixels.data[i + 2]; ++n; }"
          u"  return sum.map(v => Math.round(v / n)); });"
          u"return {width, height, colours}; })()");
    if (!answer || !answer->isObject())
        return std::nullopt;
    const QJsonObject object = answer->toObject();
    // The colours keep the order of `regions`; each channel is Math.round of the mean.
    Picture picture{QSize(object.value(u"width").toInt(), object.value(u"height").toInt()), {}};
    for (const QJsonValue &rgb : object.value(u"colours").toArray()) {
        const QJsonArray c = rgb.toArray();
        picture.colours.emplace_back(c.at(0).toInt(), c.at(1).toInt(), c.at(2).toInt());
    }
    return picture;
}

// A pixel matches when each of its channels is within `tolerance` of the wanted colour in absolute
// difference. The bounding box covers all matches, even if they are scattered. Trace: matches from
// columns 100 to 199 of a 1000-wide frame give x = 0.1 and width = (199 + 1 - 100) / 1000 = 0.1.
std::optional<QRectF> Viewer::find(QColor colour, int tolerance, QRectF within, int minimumPixels)
{
    const auto answer = m_page.evaluate(
        u"(() => {" + ReadFrame
        + QStringLiteral("const [x0, y0, x1, y1] = box(%1); const want = [%2, %3, %4], tolerance = %5;"
                         "let left = width, top = height, right = -1, bottom = -1, n = 0;"
                         "for (let y = y0; y < y1; ++y) for (let x = x0; x < x1; ++x) {"
                         "  const i = (y * width + x) * 4;"
                         "  if (Math.abs(pixels.data[i] - want[0]) > tolerance || Math.abs(pixels.data[i + 1] - want[1]) > tolerance"
                         "      || Math.abs(pixels.data[i + 2] - want[2]) > tolerance) continue;"
                         "  ++n; left = Math.min(left, x); right = Math.max(right, x); top = Math.min(top, y);"
                         "  bottom = Math.max(bottom, y); }"
                         "return n < %6 ? null : [left / width, top / height, (right + 1 - left) / width,"
                         "                        (bottom + 1 - top) / height]; })()")
              .arg(jsonArgument(rectangles({within}).at(0)))
              .arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(tolerance).arg(minimumPixels));
    // The script returns null both when there is no frame yet and when fewer than `minimumPixels`
    // match, and both cases give nullopt.
    if (!answer || !answer->isArray())
        return std::nullopt;
    const QJsonArray r = answer->toArray();
    return QRectF(r.at(0).toDouble(), r.at(1).toDouble(), r.at(2).toDouble(), r.at(3).toDouble());
}

// A scale factor of 1 with mobile off makes CSS pixels and device pixels the same, so pictures
// read back match the requested size.
bool Viewer::setViewport(QSize size)
{
    return m_page
        .command(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                 {{QStringLiteral("width"), size.width()},
                  {QStringLiteral("height"), size.height()},
                  {QStringLiteral("deviceScaleFactor"), 1},
                  {QStringLiteral("mobile"), false}})
        .has_value();
}

// Trace: a video of 1920x1080 in an 800x600 element scales by min(800/1920, 600/1080), about
// 0.4167, giving an 800x450 picture with 75 px bars above and below. Fraction (0.5, 0.5) therefore
// lands at rect.left + 400, rect.top + 300.
bool Viewer::click(QPointF fraction)
{
    // Where that point of the picture is on the page: the picture is scaled to fit the element
    // and centred in it (object-fit: contain), as the page's own pictureBox() has it. The box is
    // kept to tell afterwards whether it stayed put.
    const auto point = m_page.evaluate(QStringLiteral(
        "(() => { const video = document.getElementById('screen'); const rect = video.getBoundingClientRect();"
        "if (!video.videoWidth || !rect.width) return null;"
        "const scale = Math.min(rect.width / video.videoWidth, rect.height / video.videoHeight);"
        "const width = video.videoWidth * scale, height = video.videoHeight * scale;"
        "window.clickedBox = [rect.left, rect.top, rect.width, rect.height, video.videoWidth, video.videoHeight].join();"
        "return [rect.left + (rect.width - width) / 2 + %1 * width, rect.top + (rect.height - height) / 2 + %2 * height];"
        "})()").arg(fraction.x()).arg(fraction.y()));
    if (!point || !point->isArray())
        return false;
    const double x = point->toArray().at(0).toDouble();
    const double y = point->toArray().at(1).toDouble();
    // The buttons bitmask is 1 only on press, matching what a real left click reports between down
    // and up.
    const auto mouse = [&](const char *type, int buttons) {
        return m_page
            .command(QStringLiteral("Input.dispatchMouseEvent"),
                     {{QStringLiteral("type"), QString::fromLatin1(type)},
                      {QStringLiteral("x"), x},
                      {QStringLiteral("y"), y},
                      {QStringLiteral("button"), QStringLiteral("left")},
                      {QStringLiteral("buttons"), buttons},
                      {QStringLiteral("clickCount"), 1}})
            .has_value();
    };
    // The box recorded before the click is compared again after the release. A failed evaluation
    // counts as "moved", so the result is false.
    return mouse("mouseMoved", 0) && mouse("mousePressed", 1) && mouse("mouseReleased", 0)
           && m_page
                  .evaluate(QStringLiteral(
                      "(() => { const video = document.getElementById('screen'); const rect = video.getBoundingClientRect();"
                      "return window.clickedBox === [rect.left, rect.top, rect.width, rect.height, video.videoWidth,"
                      "                              video.videoHeight].join(); })()"))
                  .value_or(false)
                  .toBool();
}

// Focus must come first, because the key events go to whatever has focus. A character outside a-z,
// 0-9 and space returns false, and the characters before it have already been sent by then.
bool Viewer::type(const QString &text)
{
    // Keys reach the page's handler on the stage, which holds the keyboard after a click.
    if (!m_page.evaluate(QStringLiteral("document.getElementById('stage').focus(); true")))
        return false;
    for (const QChar c : text) {
        QString code;
        int virtualKey = 0;
        // Letters map to code "KeyA" and key code 65 for 'a' (the upper-case code point). Digits
        // map to "Digit0" to "Digit9" with codes 48 to 57.
        if (c >= u'a' && c <= u'z') {
            code = u"Key" + c.toUpper();
            virtualKey = c.toUpper().unicode();
        } else if (c >= u'0' && c <= u'9') {
            code = u"Digit" + c;
            virtualKey = c.unicode();
        } else if (c == u' ') {
            code = QStringLiteral("Space");
            virtualKey = 0x20;
        } else {
            return false;
        }
        for (const char *type : {"keyDown", "keyUp"}) {
            QJsonObject key{{QStringLiteral("type"), QString::fromLatin1(type)},
                            {QStringLiteral("code"), code},
                            {QStringLiteral("key"), QString(c)},
                            {QStringLiteral("windowsVirtualKeyCode"), virtualKey}};
            // The fourth character tells "keyDown" from "keyUp". Only the press carries text, so
            // each character is inserted once.
            if (type[3] == 'D')
                key.insert(QStringLiteral("text"), QString(c));
            if (!m_page.command(QStringLiteral("Input.dispatchKeyEvent"), key))
                return false;
        }
    }
    return true;
}

// Returns the options' visible labels in order. A failed evaluation gives an empty list.
QStringList Viewer::displayChoices()
{
    const auto names = m_page.evaluate(
        QStringLiteral("Array.from(document.getElementById('displays').options).map(o => o.textContent)"));
    QStringList choices;
    for (const QJsonValue &name : names.value_or(QJsonArray()).toArray())
        choices << name.toString();
    return choices;
}

namespace {

// What a person's choice in a <select> does: the option is selected and the page hears "change".
QString choose(const QString &selectId, const QString &selection)
{
    // `selectId` goes in as a quoted string literal, and `selection` is a statement run against
    // `select` before the bubbling change event fires.
    return QStringLiteral("(() => { const select = document.getElementById(%1); %2;"
                          "select.dispatchEvent(new Event('change', {bubbles: true})); return true; })()")
        .arg(jsonArgument(selectId), selection);
}

} // namespace

// Only shows that the script ran; it does not check that `index` named an existing option.
bool Viewer::chooseDisplay(int index)
{
    return m_page.evaluate(choose(QStringLiteral("displays"), QStringLiteral("select.selectedIndex = %1").arg(index)))
        .value_or(false).toBool();
}

bool Viewer::chooseQuality(const QString &preset)
{
    return m_page.evaluate(choose(QStringLiteral("quality"), u"select.value = " + jsonArgument(preset)))
        .value_or(false).toBool();
}

// The clipboard panel is opened before the text is filled in and Send is clicked, which is the
// order a person follows.
bool Viewer::sendClipboard(const QString &text)
{
    return m_page
        .evaluate(u"(() => { document.getElementById('clipboard-panel').open = true;"
                  u"document.getElementById('clipboard').value = " + jsonArgument(text)
                  + u"; document.getElementById('send-clipboard').click(); return true; })()")
        .value_or(false).toBool();
}

// Empty both when the field is empty and when the evaluation fails.
QString Viewer::clipboardPanelText()
{
    return m_page.evaluate(QStringLiteral("document.getElementById('clipboard').value")).value_or(QString()).toString();
}

namespace {
// Uses the computed style, so the controls count as hidden whatever rule hides them.
const QString ControlsShown = QStringLiteral("getComputedStyle(document.getElementById('controls')).display !== 'none'");
} // namespace

// A failed evaluation reads as "shown".
bool Viewer::controlsShown()
{
    return m_page.evaluate(ControlsShown).value_or(true).toBool();
}

bool Viewer::waitForControls(int timeoutMs)
{
    return m_page.waitFor(ControlsShown, timeoutMs);
}

// Gives no result. An empty screenshot or a folder that cannot be made or written leaves no file.
void Viewer::saveScreenshot(const QString &folder, const QString &name)
{
    const QByteArray shot = m_page.screenshot();
    if (shot.isEmpty() || !QDir().mkpath(folder))
        return;
    QFile file(folder + u'/' + name + u".png");
    if (file.open(QIODevice::WriteOnly))
        file.write(shot);
}

// The stack's identity accepts the token first so that its relay takes it, and then the session is
// written under the host's app id and the session key. A later host launch then reads this as an
// earlier sign-in. The expiry is now + `validFor`, so a negative value stores one already past.
// await blocks until the keychain write ends.
void storeLocalSession(LocalStack &stack, const QString &token, const QString &refreshToken,
                       std::chrono::milliseconds validFor)
{
    stack.identity().acceptSession(token);
    platform::SecretServiceKeychain keychain{QStringLiteral(VONO_HOST_LOCAL_APP_ID)};
    harbent::KeychainStorage storage{keychain, QStringLiteral("vono"), std::nullopt};
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    vono_test::await(storage.setAsync(harbent::StoredSession{token, refreshToken, now + validFor,
                                                             harbent::HarbentAccount{{LocalStack::AccountId},
                                                                                     LocalStack::AccountEmail, std::nullopt},
                                                             QStringLiteral("vono"), now}
                                          .encoded(),
                                      harbent::KeychainStorage::Keys::session));
}

// Uses the same app id, service name and key as storeLocalSession(), so it reads back exactly the
// item that wrote.
std::optional<QByteArray> storedLocalSession()
{
    platform::SecretServiceKeychain keychain{QStringLiteral(VONO_HOST_LOCAL_APP_ID)};
    harbent::KeychainStorage storage{keychain, QStringLiteral("vono"), std::nullopt};
    return vono_test::await(storage.getDataAsync(harbent::KeychainStorage::Keys::session));
}

// Each poll walks every device the relay knows. When several are present, the last one walked
// wins. An empty string means none was present before the timeout.
QString waitForPresentDevice(LocalStack &stack, int timeoutMs)
{
    QString found;
    test_wait::waitUntil(
        [&] {
            for (const auto &[id, entry] : stack.relay().devices()) {
                if (stack.relay().isPresent(id))
                    found = id;
            }
            return !found.isEmpty();
        },
        timeoutMs);
    return found;
}

// Gives 0 when the process is gone. The command name can hold spaces and parentheses, so fields
// are counted from after its last ")". Index 0 is then the state field, making 11 to 14 utime,
// stime, cutime and cstime. With 100 ticks a second, 250 ticks are 2.5 s.
double cpuSeconds(qint64 pid, bool reapedChildren)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which may itself hold spaces, start after its ")".
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    double used = fields.value(11).toDouble() + fields.value(12).toDouble(); // utime, stime
    if (reapedChildren)
        used += fields.value(13).toDouble() + fields.value(14).toDouble(); // cutime, cstime
    return used / ticks;
}

// VmRSS is in kB: "VmRSS:   204800 kB" gives 204800 / 1024 = 200 MiB. A missing line or file gives
// 0.
double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

namespace desktop {

namespace {

// Only visible windows are searched. A timeout or non-zero exit gives an empty list, and each
// non-blank output line is one window id.
QList<QByteArray> xdotoolSearch(const QStringList &criteria)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), QStringList{QStringLiteral("search"), QStringLiteral("--onlyvisible")} + criteria);
    if (!search.waitForFinished(10'000) || search.exitCode() != 0)
        return {};
    QList<QByteArray> windows;
    for (const QByteArray &line : search.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty())
            windows << line.trimmed();
    }
    return windows;
}

// Where the window is on the root window. (xdotool's own getwindowgeometry counts a window
// manager's frame offset twice for reparented windows.)
std::optional<QRect> geometryOf(const QByteArray &window)
{
    // Keeps the absolute corner and the size from xwininfo's "name: value" lines. Lines with a
    // second colon split into more than two parts and are skipped.
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::fromLatin1(window)});
    if (!info.waitForFinished(10'000) || info.exitCode() != 0)
        return std::nullopt;
    QRect rect;
    for (const QByteArray &line : info.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> pair = line.trimmed().split(':');
        if (pair.size() != 2)
            continue;
        const int value = pair[1].trimmed().toInt();
        if (pair[0] == "Absolute upper-left X")
            rect.moveLeft(value);
        else if (pair[0] == "Absolute upper-left Y")
            rect.moveTop(value);
        else if (pair[0] == "Width")
            rect.setWidth(value);
        else if (pair[0] == "Height")
            rect.setHeight(value);
    }
    // A default QRect has no width or height, so output missing either field gives nullopt.
    return rect.isValid() ? std::optional<QRect>(rect) : std::nullopt;
}

} // namespace

std::optional<QRect> windowGeometry(const QString &title)
{
    // The title is regex-escaped and anchored, so only an exact title matches; the first window
    // found is used.
    const QList<QByteArray> windows = xdotoolSearch({QStringLiteral("--name"), u'^' + QRegularExpression::escape(title) + u'$'});
    return windows.isEmpty() ? std::nullopt : geometryOf(windows.front());
}

// Keyed by the decimal X window id. Windows whose geometry cannot be read are left out.
std::map<quint32, QRect> visibleWindows(const QString &windowClass)
{
    std::map<quint32, QRect> found;
    for (const QByteArray &window :
         xdotoolSearch({QStringLiteral("--classname"), u'^' + QRegularExpression::escape(windowClass) + u'$'})) {
        if (const auto rect = geometryOf(window))
            found[window.toUInt()] = *rect;
    }
    return found;
}

std::optional<QRect> trayPanel()
{
    // The first visible window whose class name is exactly "panel".
    const QList<QByteArray> windows = xdotoolSearch({QStringLiteral("--classname"), QStringLiteral("^panel$")});
    return windows.isEmpty() ? std::nullopt : geometryOf(windows.front());
}

} // namespace desktop

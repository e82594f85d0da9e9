#pragma once

#include <QProcess>
#include <QString>

#include <optional>

// The X CLIPBOARD selection as other applications on the test's desktop see it, through xclip.
namespace x_clipboard {

// The CLIPBOARD text as another X client reads it; none when nobody holds it. The event loop
// runs meanwhile: the owner may be this process, which must answer the request.
std::optional<QString> text();

// xclip as the owner of the CLIPBOARD selection with `text`, as another application would hold
// it; it exits by itself once someone else takes the selection.
class Owner {
public:
    explicit Owner(const QString &text);
    ~Owner();
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;

private:
    QProcess m_process;
};

} // namespace x_clipboard

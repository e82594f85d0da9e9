/*
 * Builds the local authorization server's HTML pages and reads its form posts. page wraps a title
 * and a body in one small document, and consent, refusal and handOff each supply the body. Every
 * value taken from a request, an account or a callback is HTML-escaped before it enters markup.
 * handOff passes its callback and code to the page script only through element attributes.
 * formFields turns a posted form body back into a query, so the server reads the same fields that
 * consent wrote.
 */
#include "AuthorizePage.h"

namespace authorize_page {

namespace {

// The title is escaped in both places it appears, but content goes in as given, so each caller
// escapes what it builds.
QByteArray page(const QString &title, const QString &content)
{
    const QString html = u"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title.toHtmlEscaped()
                         + u"</title><style>body{font-family:sans-serif;max-width:32em;margin:4em auto;"
                           u"padding:0 1em}button{font-size:1em;padding:.4em 1.2em;margin-right:.6em}</style>"
                           u"</head><body><h1>"
                         + title.toHtmlEscaped() + u"</h1>" + content + u"</body></html>\n";
    return html.toUtf8();
}

} // namespace

QByteArray consent(const QString &account, const QUrlQuery &request)
{
    // Every value goes back as it came, escaped: the page is built from whatever the link held.
    QString fields;
    // Each decoded parameter becomes a hidden input. "decision" is left out because the pressed
    // button supplies it, so the post carries a single decision, the one the person chose.
    for (const auto &[name, value] : request.queryItems(QUrl::FullyDecoded)) {
        if (name == u"decision")
            continue;
        fields += u"<input type=\"hidden\" name=\"" + name.toHtmlEscaped() + u"\" value=\"" + value.toHtmlEscaped()
                  + u"\">";
    }
    const QString form = u"<p>The application asks to use your account <b>" + account.toHtmlEscaped()
                         + u"</b>.</p><form method=\"post\" action=\"/authorize\">" + fields
                         + u"<button type=\"submit\" name=\"decision\" value=\"allow\" id=\"allow\">Allow</button>"
                           u"<button type=\"submit\" name=\"decision\" value=\"cancel\" id=\"cancel\">Cancel</button>"
                           u"</form>";
    // The account is escaped here only for the paragraph; the title passes through page, which
    // escapes it there.
    return page(u"Sign in to Vono Host as " + account, form);
}

QByteArray refusal(const QString &why)
{
    return page(QStringLiteral("Sign-in refused"), u"<p id=\"reason\">" + why.toHtmlEscaped() + u"</p>");
}

QByteArray handOff(const QUrl &callback, const QString &code)
{
    // The values reach the script through attributes only, escaped, never as script text.
    const QString link = QString::fromLatin1(callback.toEncoded()).toHtmlEscaped();
    // The script goes to the callback at once, then asks /authorize/status every 500 ms with the
    // code read from data-code. It stops when signedIn is true, or after 120000 ms with a message
    // to start again. Fetch and JSON errors are swallowed, so polling goes on through them.
    const QString content =
        u"<p id=\"status\">Finishing the sign-in in Vono Host\u2026</p>"
        u"<p id=\"hint\">If Vono Host did not open, <a id=\"continue\" href=\"" + link + u"\" data-code=\""
        + code.toHtmlEscaped()
        + u"\">open it from here</a>.</p>"
          u"<script>(function () {"
          u"const link = document.getElementById('continue');"
          u"const status = document.getElementById('status');"
          u"const hint = document.getElementById('hint');"
          u"const started = Date.now();"
          u"location.href = link.href;"
          u"async function poll() {"
          u"  try {"
          u"    const answer = await (await fetch('/authorize/status?code=' + encodeURIComponent(link.dataset.code))).json();"
          u"    if (answer.signedIn) {"
          u"      document.title = 'Signed in';"
          u"      status.textContent = 'Vono Host is signed in. You can close this tab.';"
          u"      hint.hidden = true;"
          u"      return;"
          u"    }"
          u"  } catch (error) {}"
          u"  if (Date.now() - started > 120000) {"
          u"    status.textContent = 'Vono Host has not finished the sign-in. Is it running? Start the sign-in again from its window.';"
          u"    return;"
          u"  }"
          u"  setTimeout(poll, 500);"
          u"}"
          u"poll();"
          u"})();</script>";
    return page(QStringLiteral("Signing in to Vono Host"), content);
}

QUrlQuery formFields(const QByteArray &body)
{
    // A form encodes blanks as '+', which QUrlQuery would keep as a plus sign.
    QByteArray encoded = body;
    // For example, "account=a+b%2Bc" becomes "account=a%20b%2Bc", which decodes to "a b+c". A
    // literal plus arrives already percent-encoded, so only blanks change.
    encoded.replace('+', "%20");
    // Latin-1 is enough because an urlencoded body is plain ASCII.
    return QUrlQuery(QString::fromLatin1(encoded));
}

} // namespace authorize_page

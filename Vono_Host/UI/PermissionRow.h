#pragma once

#include <QWidget>

class QBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace vono::ui {

class Dot;
class RoundedPanel;
class SymbolLabel;

// One permission and whether it is granted, in the three shapes the windows use:
// - compact (tray popover): status symbol, title and detail, "Allow" while not granted;
// - card (onboarding): the permission's own symbol on a bordered card, a check after the title
//   when granted, then "Allowed" or a "Request" menu with its two choices;
// - form (Settings): the value of a labelled row, a dot with "Allowed" or "Not allowed" and an
//   "Open…" button; the title is the form row's label.
// Every shape says under it what the permission needs on this desktop, and shows an explanation
// its owner gives when a button found nothing to open. The row only reports the user's choice;
// what it does is the owning view's.
class PermissionRow : public QWidget {
    Q_OBJECT
public:
    enum class Style { compact, card, form };

    struct Content {
        QString title;
        QString detail; // compact and card
        QString symbol; // card
        QString need;   // what it takes on this desktop
    };

    PermissionRow(Style style, Content content, QWidget *parent = nullptr);

    void setGranted(bool granted);
    bool granted() const { return m_granted; }
    const QString &title() const { return m_content.title; }
    // The card's "Request" menu.
    QMenu *requestMenu() const { return m_requestMenu; }
    // Shown under the row until the permission is granted; empty hides it.
    void showExplanation(const QString &text);
    QString explanation() const;

Q_SIGNALS:
    void allowClicked();         // compact
    void triggerPromptChosen();  // card
    void openSettingsChosen();   // card and form

private:
    void buildCompact();
    void buildCard();
    void buildForm();
    void refresh();
    void addNotes(QBoxLayout *column, QWidget *parent);

    Style m_style;
    Content m_content;
    bool m_granted = false;
    bool m_built = false;
    SymbolLabel *m_symbol = nullptr;
    SymbolLabel *m_titleCheck = nullptr;
    RoundedPanel *m_card = nullptr;
    QPushButton *m_allow = nullptr;
    QLabel *m_allowed = nullptr;
    QToolButton *m_request = nullptr;
    QMenu *m_requestMenu = nullptr;
    Dot *m_dot = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_explanation = nullptr;
};

} // namespace vono::ui

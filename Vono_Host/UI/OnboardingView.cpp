#include "Vono_Host/UI/OnboardingView.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vono {

OnboardingView::OnboardingView(std::function<void()> onComplete, std::optional<Step> initialStep,
                               Services services, QWidget *parent)
    : QWidget(parent), m_onComplete(std::move(onComplete)), m_step(initialStep.value_or(Step::signIn)),
      m_services(services)
{
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Welcome to Vono Host"), this);
    layout->addWidget(title);
    layout->addStretch();
    auto *finish = new QPushButton(QStringLiteral("Finish"), this);
    finish->setObjectName(QStringLiteral("finishButton"));
    finish->setAccessibleName(QStringLiteral("Finish"));
    connect(finish, &QPushButton::clicked, this, [this] {
        if (m_onComplete)
            m_onComplete();
    });
    layout->addWidget(finish);
}

} // namespace vono

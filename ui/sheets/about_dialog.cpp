#include "ui/sheets/about_dialog.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "ui/sheets/machine_form.h"
#include "ui/shell/pick.h"
#include "ui/shell/web_addresses.h"
#include "ui/widgets/app_mark.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

AboutDialog::AboutDialog(const std::filesystem::path& resources, Pick& pick, QWidget* parent)
    : Sheet(QStringLiteral("About Kestrel VM"), parent) {
    setObjectName(QStringLiteral("about"));
    setFixedWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 30, 28, 22);
    column->setSpacing(6);
    column->addWidget(new AppMark(72, resources, this), 0, Qt::AlignHCenter);
    column->addSpacing(10);
    auto* title = textLabel(QLatin1String(name), Theme::font(20, QFont::DemiBold), Theme::text, this);
    title->setObjectName(QStringLiteral("aboutName"));
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* release = textLabel(QStringLiteral("Version ") + QLatin1String(version), Theme::font(11), Theme::muted, this);
    release->setObjectName(QStringLiteral("aboutVersion"));
    column->addWidget(release, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    for (const char* line : credits) {
        auto* credit = textLabel(QString::fromUtf8(line), Theme::font(11), Theme::text, this);
        credit->setObjectName(QStringLiteral("aboutCredits"));
        column->addWidget(credit, 0, Qt::AlignHCenter);
    }
    column->addSpacing(10);
    auto* licence =
        textLabel(QStringLiteral("Licence: ") + QLatin1String(license), Theme::font(11), Theme::muted, this);
    licence->setObjectName(QStringLiteral("aboutLicence"));
    column->addWidget(licence, 0, Qt::AlignHCenter);
    const QString address = QString::fromUtf8(WebAddresses::homepage);
    auto* website = MachineForm::linkButton(QUrl(address).host() + QStringLiteral(" \u2197"), "aboutWebsite", this);
    website->setAccessibleName(QStringLiteral("Website"));
    connect(website, &QPushButton::clicked, this, [&pick, address] { pick.open(address); });
    column->addWidget(website, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    column->addWidget(ok, 0, Qt::AlignHCenter);
}

}  // namespace kestrel::ui

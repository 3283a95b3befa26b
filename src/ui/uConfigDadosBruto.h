#pragma once
// TfConfigDadosBruto: the notice that tells the operator where the broker and database settings are edited.
// On this platform it is a dialog of the operator page; ShowFormConfig asks every open page to show it.

#include <functional>
#include <string>
#include <string_view>

namespace dadosbrutos {

class TfConfigDadosBruto {
public:
    static constexpr std::string_view Caption = "Configuração de Dados Bruto";
    static constexpr std::string_view Texto =
        "Configurações das propriedades da Mensageria e da conexão com o Banco de Dados, utilize o formulário de "
        "configuração do serviço  \"Zandel (ResumoConsolidação)\"";
    static constexpr std::string_view BotaoOK = "OK";

    // Shows the notice on the open pages and returns True (its only button is OK). Any thread.
    static bool ShowFormConfig();
    // Who shows it: set by the page's owner while the page exists; empty shows nothing.
    static void SetPresenter(std::function<void()> show);
};

}  // namespace dadosbrutos

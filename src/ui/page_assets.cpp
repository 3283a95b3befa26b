/*
 * Holds the control page's static assets as raw string literals: the HTML shell, its stylesheet,
 * its script and the logo. The HTML carries double-brace placeholders that are not filled in here.
 * The script opens the /eventos stream and lets each named event update one part of the page. It
 * sends actions by POST to /acao/ and loads the machines table from GET /maquinas, then applies
 * numbered increments. Ids, classes and data attributes tie the HTML, CSS and script together, so
 * renaming one means changing the others too.
 */
#include "ui/page_assets.h"

namespace dadosbrutos::page_assets {

// The fifteen th elements with data-coluna must stay in step with the fifteen col elements and
// with the fifteen cells the script builds per row: situation, id, last, eight kinds 0 to 7, per
// minute, persistence, ignored and H1 state. COLUNAS is counted from these headers. Each chart's
// and strip's data-campo names the sample field it plots. The 600-wide viewBox gives one unit per
// second of the ten-minute window, and y runs 0 to 100. Action buttons start disabled until the
// first estado event.
const std::string_view index_html = R"PAGE(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{CAPTION}}</title>
<link rel="icon" href="/logo.svg" type="image/svg+xml">
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<main class="janela" id="FMMain">
  <header class="titulo">
    <span class="titulo-texto" id="caption">{{CAPTION}}</span>
    <span class="sem-conexao-aviso" id="semConexao" hidden>sem conexão com o serviço</span>
    <button type="button" class="titulo-ajuda" id="btnAviso" title="{{AVISO_CAPTION}}" aria-label="{{AVISO_CAPTION}}">?</button>
  </header>
  <div class="conteudo">
    <section class="topo">
      <div class="imagem-vazia" id="cxImage2" aria-hidden="true"></div>
      <a class="logo" id="cxImage1" href="{{FABRICANTE}}" target="_blank" rel="noopener noreferrer" title="{{FABRICANTE}}">
        <img src="/logo.svg" width="232" height="100" alt="Tarvo">
      </a>
      <fieldset class="grupo" id="grupoServico">
        <legend>Serviço</legend>
        <div class="servico">
          <div class="shape" id="shapeStatus" title="status conexão mensageria" role="img" aria-label="status conexão mensageria"></div>
          <div class="botoes-servico">
            <button type="button" class="botao" id="btnStart" data-acao="iniciar" disabled>INICIAR</button>
            <button type="button" class="botao" id="btnStop" data-acao="parar" disabled>PARAR</button>
          </div>
        </div>
      </fieldset>
    </section>
    <hr class="separador">
    <section class="fluxo" id="fluxo" aria-labelledby="fluxoTitulo">
      <div class="fluxo-titulo"><span id="fluxoTitulo">Fluxo de dados</span><span>últimos 10 minutos</span></div>
      <div class="graficos">
        <figure class="grafico" id="grafRecebidas" data-campo="r">
          <figcaption class="grafico-rotulo">Mensagens/s recebidas</figcaption>
          <div class="grafico-valor">–</div>
          <div class="grafico-corpo">
            <svg class="grafico-area" viewBox="0 0 600 100" preserveAspectRatio="none" aria-hidden="true"><path class="grafico-fundo"/><path class="grafico-linha"/></svg>
            <span class="grafico-escala"></span>
          </div>
        </figure>
        <figure class="grafico" id="grafGravadas" data-campo="g">
          <figcaption class="grafico-rotulo">Linhas/s gravadas</figcaption>
          <div class="grafico-valor">–</div>
          <div class="grafico-corpo">
            <svg class="grafico-area" viewBox="0 0 600 100" preserveAspectRatio="none" aria-hidden="true"><path class="grafico-fundo"/><path class="grafico-linha"/></svg>
            <span class="grafico-escala"></span>
          </div>
        </figure>
        <figure class="grafico" id="grafFila" data-campo="f">
          <figcaption class="grafico-rotulo">Na fila</figcaption>
          <div class="grafico-valor">–</div>
          <div class="grafico-corpo">
            <svg class="grafico-area" viewBox="0 0 600 100" preserveAspectRatio="none" aria-hidden="true"><path class="grafico-fundo"/><path class="grafico-linha"/></svg>
            <span class="grafico-escala"></span>
          </div>
        </figure>
        <figure class="grafico" id="grafSpool" data-campo="s">
          <figcaption class="grafico-rotulo">No spool</figcaption>
          <div class="grafico-valor">–</div>
          <div class="grafico-corpo">
            <svg class="grafico-area" viewBox="0 0 600 100" preserveAspectRatio="none" aria-hidden="true"><path class="grafico-fundo"/><path class="grafico-linha"/></svg>
            <span class="grafico-escala"></span>
          </div>
        </figure>
      </div>
      <div class="estados">
        <div class="estado" id="estBroker" data-campo="b">
          <span class="estado-rotulo">Broker</span>
          <svg class="estado-faixa" viewBox="0 0 600 10" preserveAspectRatio="none" aria-hidden="true"></svg>
          <span class="estado-valor">–</span>
        </div>
        <div class="estado" id="estBanco" data-campo="d">
          <span class="estado-rotulo">Banco de dados</span>
          <svg class="estado-faixa" viewBox="0 0 600 10" preserveAspectRatio="none" aria-hidden="true"></svg>
          <span class="estado-valor">–</span>
        </div>
      </div>
    </section>
    <section class="abas" id="layMain">
      <div class="aba-lista" role="tablist">
        <button type="button" role="tab" class="aba ativa" id="abaLog" aria-selected="true" aria-controls="painelLog">Log de execução</button>
        <button type="button" role="tab" class="aba" id="abaMaquinas" aria-selected="false" aria-controls="painelMaquinas" tabindex="-1">Máquinas<span class="aba-contagem" id="contagemSilenciosas" hidden></span></button>
      </div>
      <div class="aba-painel" role="tabpanel" id="painelLog" aria-labelledby="abaLog">
        <div class="log" id="reLog" tabindex="0"></div>
      </div>
      <div class="aba-painel" role="tabpanel" id="painelMaquinas" aria-labelledby="abaMaquinas" hidden>
        <div class="maquinas">
          <div class="maquinas-barra">
            <input type="search" class="maquinas-filtro" id="filtroMaquinas" placeholder="Filtrar (máquina, estado...)" aria-label="Filtrar máquinas" autocomplete="off" spellcheck="false">
            <span class="maquinas-resumo" id="resumoMaquinas">Nenhuma máquina ouvida ainda.</span>
          </div>
          <div class="maquinas-tabela" id="tabelaMaquinas" tabindex="0">
            <table>
              <colgroup>
                <col class="c-situacao"><col class="c-id"><col class="c-tempo"><col class="c-tempo"><col class="c-tempo"><col class="c-tempo"><col class="c-tempo"><col class="c-tempo"><col class="c-tempo"><col class="c-tempo"><col class="c-tempo"><col class="c-minuto"><col class="c-persistencia"><col class="c-ignorada"><col class="c-estado">
              </colgroup>
              <thead>
                <tr>
                  <th data-coluna="situacao" title="Situação: em silêncio, sem mensagens desde o início, ou ativa"><button type="button" aria-label="Situação">●</button></th>
                  <th data-coluna="id"><button type="button">Máquina</button></th>
                  <th data-coluna="ultima" title="Tempo desde a última mensagem de qualquer tipo"><button type="button">Última</button></th>
                  <th data-coluna="0" title="Tempo desde a última mensagem H1"><button type="button">H1</button></th>
                  <th data-coluna="1" title="Tempo desde a última mensagem C1"><button type="button">C1</button></th>
                  <th data-coluna="2" title="Tempo desde a última mensagem D1"><button type="button">D1</button></th>
                  <th data-coluna="3" title="Tempo desde a última mensagem HORIMETRO"><button type="button">Horím.</button></th>
                  <th data-coluna="4" title="Tempo desde a última mensagem DADOS"><button type="button">Dados</button></th>
                  <th data-coluna="5" title="Tempo desde a última mensagem DADOSPLUS"><button type="button">D.Plus</button></th>
                  <th data-coluna="6" title="Tempo desde a última mensagem ALARME"><button type="button">Alarme</button></th>
                  <th data-coluna="7" title="Tempo desde a última mensagem MENSAGEM"><button type="button">Msg.</button></th>
                  <th data-coluna="minuto" title="Mensagens no último minuto"><button type="button">Msg/min</button></th>
                  <th data-coluna="persistencia" title="Persistência de dados brutos (PERSISTIRDADOSBRUTOS)"><button type="button">Persistência</button></th>
                  <th data-coluna="ignorada" title="Na lista de ignorados"><button type="button">Ignorada</button></th>
                  <th data-coluna="estado" title="Estado do último resumo H1 e desde quando"><button type="button">Estado H1</button></th>
                </tr>
              </thead>
              <tbody id="corpoMaquinas"></tbody>
            </table>
          </div>
        </div>
      </div>
    </section>
    <div class="avisos" id="avisos" role="status" aria-live="polite"></div>
    <footer class="sbar" id="sbar">
      <div class="painel p1">Status atual:</div>
      <div class="painel p2" id="sbarBroker"></div>
      <div class="painel p3"></div>
    </footer>
    <div class="rodape">
      <button type="button" class="botao largo" id="btnInstalar" data-acao="instalar" disabled>Instalar Serviço</button>
      <button type="button" class="botao largo" id="btnDesinstalar" data-acao="desinstalar" disabled>Desinstalar Serviço</button>
      <button type="button" class="botao sair" id="btnSair" data-acao="sair" disabled>Sair</button>
    </div>
  </div>
</main>
<dialog class="dialogo" id="fConfigDadosBruto" aria-labelledby="avisoCaption">
  <header class="titulo" id="avisoCaption">{{AVISO_CAPTION}}</header>
  <p class="aviso-texto" id="avisoTexto">{{AVISO_TEXTO}}</p>
  <div class="aviso-botoes"><button type="button" class="botao" id="avisoOK">{{AVISO_BOTAO}}</button></div>
</dialog>
<div class="encerrado" id="encerrado" hidden>
  <div class="encerrado-caixa">
    <p class="encerrado-titulo">{{CAPTION}}</p>
    <p>O programa foi encerrado. Esta página pode ser fechada.</p>
  </div>
</div>
</body>
</html>
)PAGE";

// The script's ALTURA_LINHA of 23 counts the 22 px td height plus its 1 px bottom border, so
// changing either one throws off the visible-row and spacer arithmetic. The td classes ACTIVE,
// STOP and POWER_OFF come from the H1 state name once everything but capitals and underscores is
// stripped. The chart line uses non-scaling-stroke because preserveAspectRatio none stretches the
// SVG unevenly. Below 700 px the grids fold to one or two columns and the third status panel is
// hidden.
const std::string_view app_css = R"PAGE(:root {
  --fundo: #e9edf2;
  --janela: #ffffff;
  --borda: #c3ccd6;
  --titulo: #24384d;
  --texto: #1c2733;
  --suave: #5b6b7c;
  --botao: #f4f6f9;
  --botao-borda: #9eabb9;
  --botao-hover: #e3e9f0;
  --destaque: #1f5f8b;
  font-family: Tahoma, Verdana, "DejaVu Sans", "Segoe UI", sans-serif;
  font-size: 13px;
  color: var(--texto);
}
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; }
body {
  background: var(--fundo);
  display: flex;
  justify-content: center;
  align-items: flex-start;
  padding: 24px 12px;
}
.janela {
  width: 100%;
  max-width: 802px;
  min-height: 590px;
  display: flex;
  flex-direction: column;
  background: var(--janela);
  border: 1px solid var(--borda);
  border-radius: 6px;
  box-shadow: 0 6px 24px rgba(20, 35, 50, 0.14);
  overflow: hidden;
}
.titulo {
  display: flex;
  align-items: center;
  gap: 10px;
  background: var(--titulo);
  color: #ffffff;
  padding: 7px 10px 7px 14px;
  font-weight: bold;
  letter-spacing: 0.2px;
}
.titulo-texto { flex: 1; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.titulo-ajuda {
  width: 22px; height: 22px; border-radius: 50%;
  border: 1px solid rgba(255, 255, 255, 0.6); background: transparent; color: #ffffff;
  font: inherit; font-weight: bold; cursor: pointer; padding: 0; line-height: 20px;
}
.titulo-ajuda:hover, .titulo-ajuda:focus-visible { background: rgba(255, 255, 255, 0.16); outline: none; }
.sem-conexao-aviso {
  font-weight: normal; font-size: 12px; background: #ffe4a3; color: #5a3d00;
  border-radius: 3px; padding: 1px 6px;
}
.conteudo { flex: 1; display: flex; flex-direction: column; padding: 12px; gap: 10px; min-height: 0; }
.topo {
  display: grid;
  grid-template-columns: 204px minmax(0, 1fr) auto;
  gap: 12px;
  align-items: center;
}
.imagem-vazia { width: 204px; height: 95px; }
.logo { display: flex; justify-content: center; align-items: center; border-radius: 6px; }
.logo img { display: block; width: 232px; max-width: 100%; height: auto; }
.logo:focus-visible { outline: 2px solid var(--destaque); outline-offset: 2px; }
.grupo {
  margin: 0; border: 1px solid var(--borda); border-radius: 4px; padding: 6px 10px 10px;
}
.grupo legend { padding: 0 4px; color: var(--suave); }
.servico { display: flex; gap: 10px; align-items: center; }
.shape {
  width: 29px; height: 56px; cursor: help; border: 0;
  background-color: rgb(204, 0, 0);
  border-radius: 2px;
}
.botoes-servico { display: flex; flex-direction: column; gap: 6px; }
.botao {
  height: 25px; min-width: 100px; padding: 0 10px;
  font: inherit; color: var(--texto);
  background: var(--botao); border: 1px solid var(--botao-borda); border-radius: 3px;
  cursor: pointer;
}
.botao:hover:not(:disabled) { background: var(--botao-hover); }
.botao:focus-visible { outline: 2px solid var(--destaque); outline-offset: 1px; }
.botao:disabled { color: #9aa5b1; border-color: #d3d9e0; background: #f7f8fa; cursor: default; }
.botao.largo { min-width: 110px; }
.botao.sair { min-width: 107px; margin-left: auto; }
.separador { border: 0; border-top: 1px solid var(--borda); margin: 0; }
.abas { flex: 1; display: flex; flex-direction: column; min-height: 0; }
.aba-lista { display: flex; border-bottom: 1px solid var(--borda); }
.aba {
  font: inherit; color: var(--suave); background: #f4f6f9;
  border: 1px solid var(--borda); border-bottom: 0; border-radius: 4px 4px 0 0;
  padding: 5px 14px; margin: 0 2px -1px 0; cursor: pointer;
  display: inline-flex; align-items: center; gap: 6px;
}
.aba.ativa { color: var(--texto); background: var(--janela); cursor: default; padding-bottom: 6px; }
.aba:focus-visible { outline: 2px solid var(--destaque); outline-offset: -2px; }
.aba-contagem {
  font-size: 11px; font-weight: bold; line-height: 16px; min-width: 18px; padding: 0 5px; border-radius: 8px;
  background: #c62828; color: #ffffff; text-align: center;
}
.aba-contagem[hidden] { display: none; }
.aba-painel {
  flex: 1; display: flex; min-height: 0;
  border: 1px solid var(--borda); border-top: 0; border-radius: 0 0 4px 4px;
}
.aba-painel[hidden] { display: none; }
.maquinas { flex: 1; display: flex; flex-direction: column; min-width: 0; }
.maquinas-barra {
  display: flex; align-items: center; gap: 10px; padding: 6px 8px;
  border-bottom: 1px solid var(--borda); background: #fbfcfd;
}
.maquinas-filtro {
  font: inherit; width: 220px; max-width: 45%; padding: 3px 7px;
  border: 1px solid var(--botao-borda); border-radius: 3px; color: var(--texto);
}
.maquinas-filtro:focus-visible { outline: 2px solid var(--destaque); outline-offset: 0; }
.maquinas-resumo { color: var(--suave); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; min-width: 0; }
.maquinas-resumo .alerta { color: #b71c1c; font-weight: bold; }
/* A height of its own (never its content's): only the rows in sight are drawn. */
.maquinas-tabela { flex: none; height: max(240px, calc(100vh - 520px)); overflow: auto; position: relative; }
.maquinas-tabela:focus-visible { outline: 2px solid var(--destaque); outline-offset: -2px; }
.maquinas-tabela table {
  width: 100%; min-width: 745px; table-layout: fixed; border-collapse: separate; border-spacing: 0;
  font-size: 12px; font-variant-numeric: tabular-nums;
}
.maquinas-tabela .c-situacao { width: 20px; }
.maquinas-tabela .c-id { width: 72px; }
.maquinas-tabela .c-tempo { width: 43px; }
.maquinas-tabela .c-minuto { width: 48px; }
.maquinas-tabela .c-persistencia { width: 72px; }
.maquinas-tabela .c-ignorada { width: 54px; }
.maquinas-tabela .c-estado { width: 92px; }
.maquinas-tabela th {
  position: sticky; top: 0; z-index: 1; padding: 0; text-align: left;
  background: #eef1f4; border-bottom: 1px solid var(--borda); font-weight: normal;
}
.maquinas-tabela th button {
  all: unset; box-sizing: border-box; display: block; width: 100%; padding: 4px 3px; cursor: pointer;
  color: var(--suave); font-size: 11px; white-space: nowrap; overflow: hidden; text-overflow: clip;
}
.maquinas-tabela th button:focus-visible { outline: 2px solid var(--destaque); outline-offset: -2px; }
.maquinas-tabela th[aria-sort="ascending"] button::after { content: " ▲"; font-size: 9px; }
.maquinas-tabela th[aria-sort="descending"] button::after { content: " ▼"; font-size: 9px; }
.maquinas-tabela th[aria-sort] button { color: var(--texto); font-weight: bold; }
.maquinas-tabela td {
  height: 22px; padding: 0 3px; border-bottom: 1px solid #eef1f4;
  white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
}
.maquinas-tabela tr.espaco td { height: auto; padding: 0; border: 0; }
.maquinas-tabela td.situacao::before { content: "●"; color: rgb(0, 155, 0); }
.maquinas-tabela tr.silenciosa { background: #fdecea; }
.maquinas-tabela tr.silenciosa td.situacao::before { color: #c62828; }
.maquinas-tabela tr.silenciosa td.id { color: #b71c1c; font-weight: bold; }
.maquinas-tabela tr.nunca { color: #8592a0; }
.maquinas-tabela tr.nunca td.situacao::before { content: "○"; color: #8592a0; }
.maquinas-tabela td.nada { color: #a9b3be; }
.maquinas-tabela td.ligada { color: rgb(0, 125, 0); }
.maquinas-tabela td.ACTIVE { color: rgb(0, 125, 0); }
.maquinas-tabela td.STOP { color: #b26b00; }
.maquinas-tabela td.POWER_OFF { color: #6b7785; }
.maquinas-vazio { padding: 14px; color: var(--suave); }
.log {
  flex: 1;
  min-height: 180px;
  height: 240px;
  overflow: auto;
  background: #ffffff;
  color: #000000;
  padding: 6px 8px;
  font-family: Tahoma, Verdana, "DejaVu Sans", sans-serif;
  font-size: 12px;
  line-height: 1.45;
  white-space: pre;
}
.log:focus-visible { outline: 2px solid var(--destaque); outline-offset: -2px; }
.fluxo { display: flex; flex-direction: column; gap: 6px; }
.fluxo-titulo { display: flex; justify-content: space-between; color: var(--suave); }
.graficos { display: grid; grid-template-columns: repeat(4, minmax(0, 1fr)); gap: 8px; }
.grafico {
  --serie: var(--destaque);
  position: relative; margin: 0; padding: 5px 7px 6px;
  border: 1px solid var(--borda); border-radius: 4px; background: #fbfcfd;
}
#grafGravadas { --serie: #2d7d46; }
#grafFila { --serie: #b26b00; }
#grafSpool { --serie: #6b4fa0; }
.grafico-rotulo { color: var(--suave); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.grafico-valor { font-size: 16px; font-weight: bold; line-height: 1.25; white-space: nowrap; font-variant-numeric: tabular-nums; }
.grafico-corpo { position: relative; margin-top: 3px; }
.grafico-area {
  display: block; width: 100%; height: 42px;
  border-top: 1px dashed #dde3ea; border-bottom: 1px solid var(--borda);
}
.grafico-linha {
  fill: none; stroke: var(--serie); stroke-width: 1.6;
  stroke-linejoin: round; stroke-linecap: round; vector-effect: non-scaling-stroke;
}
.grafico-fundo { fill: var(--serie); fill-opacity: 0.13; stroke: none; }
.grafico-escala { position: absolute; left: 2px; top: 1px; font-size: 10px; line-height: 1; color: var(--suave); }
.estados { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 8px; }
.estado {
  display: grid; grid-template-columns: auto minmax(0, 1fr) auto; align-items: center; gap: 8px;
  padding: 4px 7px; border: 1px solid var(--borda); border-radius: 4px; background: #fbfcfd;
}
.estado-rotulo { color: var(--suave); white-space: nowrap; }
.estado-faixa { display: block; width: 100%; height: 10px; background: #eef1f4; border-radius: 2px; }
.estado-faixa .ligado { fill: rgb(0, 155, 0); }
.estado-faixa .desligado { fill: rgb(204, 0, 0); }
.estado-valor { min-width: 88px; text-align: right; font-weight: bold; color: var(--suave); }
.estado-valor.ligado { color: rgb(0, 125, 0); }
.estado-valor.desligado { color: rgb(184, 0, 0); }
.avisos:empty { display: none; }
.avisos .aviso {
  margin: 0; padding: 6px 10px; border-radius: 3px;
  background: #eaf3ea; border: 1px solid #b9d6b9; color: #1f4620;
  white-space: pre-wrap; overflow-wrap: anywhere;
}
.avisos .aviso.erro { background: #fbeaea; border-color: #e2b4b4; color: #7a1d1d; }
.sbar {
  display: grid;
  grid-template-columns: minmax(80px, max-content) minmax(0, 300px) minmax(0, 1fr);
  border: 1px solid var(--borda); border-radius: 3px; background: #f4f6f9;
  min-height: 24px;
}
.painel { padding: 4px 8px; border-left: 1px solid var(--borda); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.painel.p1 { border-left: 0; text-align: center; padding: 4px 2px; }
.rodape { display: flex; gap: 8px; align-items: center; }
.dialogo {
  width: 439px; max-width: calc(100vw - 24px);
  padding: 0; border: 1px solid var(--borda); border-radius: 6px;
  background: #ffffff; color: var(--texto);
  box-shadow: 0 10px 32px rgba(20, 35, 50, 0.25);
}
.dialogo::backdrop { background: rgba(20, 30, 40, 0.35); }
.aviso-texto {
  margin: 22px 30px 10px; max-width: 376px; min-height: 73px;
  font-size: 15px; line-height: 1.4; white-space: pre-wrap; overflow-wrap: break-word;
}
.aviso-botoes { display: flex; justify-content: center; padding: 8px 0 18px; }
.encerrado {
  position: fixed; inset: 0; display: flex; align-items: center; justify-content: center;
  background: rgba(233, 237, 242, 0.92);
}
.encerrado[hidden] { display: none; }
.encerrado-caixa {
  background: #ffffff; border: 1px solid var(--borda); border-radius: 6px; padding: 18px 26px;
  box-shadow: 0 6px 24px rgba(20, 35, 50, 0.14); max-width: 90vw; text-align: center;
}
.encerrado-titulo { font-weight: bold; }
@media (max-width: 700px) {
  body { padding: 0; }
  .janela { min-height: 100vh; border-radius: 0; border: 0; }
  .topo { grid-template-columns: minmax(0, 1fr); }
  .imagem-vazia { display: none; }
  .grupo { justify-self: stretch; }
  .servico { justify-content: center; }
  .botoes-servico { flex: 1; max-width: 260px; }
  .sbar { grid-template-columns: minmax(80px, max-content) minmax(0, 1fr); }
  .painel.p3 { display: none; }
  .rodape { flex-wrap: wrap; }
  .rodape .botao { flex: 1 1 140px; }
  .botao.sair { margin-left: 0; }
  .log { min-height: 200px; }
  .maquinas-barra { flex-wrap: wrap; }
  .maquinas-filtro { max-width: none; flex: 1 1 160px; }
  .graficos { grid-template-columns: repeat(2, minmax(0, 1fr)); }
  .estados { grid-template-columns: minmax(0, 1fr); }
}
)PAGE";

// Keeps all page state in one closure fed by the /eventos stream. A machine batch is applied only
// when its seq is exactly one past the last applied. An older batch is dropped, while a gap
// reloads every row from /maquinas, and batches arriving during that load wait in carregando and
// are replayed after it. The table draws only rows floor(scrollTop/23)−4 to
// ceil((scrollTop+height)/23)+4 between two spacer rows: scrollTop 2300 with height 460 draws rows
// 96 to 124. Chart scales round the peak up to 1, 2 or 5 times a power of ten, so 37 gives 50 and
// 0.4 gives 1.
const std::string_view app_js = R"PAGE('use strict';
(function () {
  const el = (id) => document.getElementById(id);
  const shape = el('shapeStatus');
  const log = el('reLog');
  const barra = el('sbarBroker');
  const avisos = el('avisos');
  const dialogo = el('fConfigDadosBruto');
  const botoes = {
    iniciar: el('btnStart'),
    parar: el('btnStop'),
    instalar: el('btnInstalar'),
    desinstalar: el('btnDesinstalar'),
    sair: el('btnSair'),
  };
  const COR_CONECTADO = 'rgb(0, 155, 0)';
  const COR_DESCONECTADO = 'rgb(204, 0, 0)';
  const COR_VALIDA = /^#[0-9a-f]{6}$/i;

  let estado = { conectado: false, iniciar: false, parar: false, sair: false, barra: '' };
  let recebido = false;   // no action before the first state
  let ocupado = 0;        // actions waiting for their answer
  let encerrado = false;
  let fonte = null;

  // The token stays out of the address bar and the history; the cookie carries it from here on.
  if (location.search) history.replaceState(null, '', location.pathname);

  function aplicarEstado() {
    shape.style.backgroundColor = estado.conectado ? COR_CONECTADO : COR_DESCONECTADO;
    shape.dataset.conectado = estado.conectado ? '1' : '0';
    const livre = recebido && !ocupado && !encerrado;
    botoes.iniciar.disabled = !(livre && estado.iniciar);
    botoes.parar.disabled = !(livre && estado.parar);
    botoes.sair.disabled = !(livre && estado.sair);
    botoes.instalar.disabled = !livre;
    botoes.desinstalar.disabled = !livre;
    barra.textContent = typeof estado.barra === 'string' ? estado.barra : '';
  }

  function novaLinha(l) {
    const div = document.createElement('div');
    div.className = 'linha';
    div.textContent = typeof l.t === 'string' ? l.t : '';
    if (typeof l.c === 'string' && COR_VALIDA.test(l.c)) div.style.color = l.c;
    return div;
  }

  function noFim() {
    return log.scrollHeight - log.scrollTop - log.clientHeight < 24;
  }

  function mostrarMensagem(texto, erro) {
    const p = document.createElement('p');
    p.className = erro ? 'aviso erro' : 'aviso';
    p.textContent = texto;
    avisos.replaceChildren(p);
  }

  function abrirAviso() {
    if (!dialogo.open) dialogo.showModal();
  }

  function encerrar() {
    encerrado = true;
    if (fonte) fonte.close();
    el('semConexao').hidden = true;
    el('encerrado').hidden = false;
    aplicarEstado();
  }

  function conectar() {
    fonte = new EventSource('/eventos');
    fonte.addEventListener('open', () => { el('semConexao').hidden = true; });
    fonte.addEventListener('error', () => { if (!encerrado) el('semConexao').hidden = false; });
    fonte.addEventListener('estado', (e) => {
      estado = JSON.parse(e.data);
      recebido = true;
      aplicarEstado();
    });
    fonte.addEventListener('log', (e) => {
      const dados = JSON.parse(e.data);
      const frag = document.createDocumentFragment();
      for (const l of dados.linhas) frag.appendChild(novaLinha(l));
      log.replaceChildren(frag);
      log.scrollTop = log.scrollHeight;
    });
    fonte.addEventListener('linha', (e) => {
      const l = JSON.parse(e.data);
      const estavaNoFim = noFim();
      if (typeof l.manter === 'number') {
        while (log.childElementCount > l.manter) log.firstElementChild.remove();
      }
      log.appendChild(novaLinha(l));
      if (estavaNoFim) log.scrollTop = log.scrollHeight;
    });
    fonte.addEventListener('mensagem', (e) => {
      const m = JSON.parse(e.data);
      mostrarMensagem(typeof m.texto === 'string' ? m.texto : '', !!m.erro);
    });
    fonte.addEventListener('fluxo', (e) => {
      const dados = JSON.parse(e.data);
      amostras = Array.isArray(dados.amostras) ? dados.amostras.filter(amostraValida) : [];
      desenharFluxo();
    });
    fonte.addEventListener('amostra', (e) => novaAmostra(JSON.parse(e.data)));
    fonte.addEventListener('aviso', abrirAviso);
    fonte.addEventListener('fim', encerrar);
    // Each (re)connection starts the machines view from the snapshot.
    fonte.addEventListener('open', carregarMaquinas);
    fonte.addEventListener('maquinas', (e) => {
      const t0 = performance.now();
      receberMaquinas(JSON.parse(e.data));
      medir('maiorEventoMs', t0, 'eventosMs');
      medidas.eventos++;
    });
  }

  async function executar(acao) {
    ocupado++;
    aplicarEstado();
    try {
      const resposta = await fetch('/acao/' + acao, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
        credentials: 'same-origin',
        cache: 'no-store',
      });
      let corpo = {};
      try { corpo = await resposta.json(); } catch (_) { corpo = {}; }
      if (typeof corpo.mensagem === 'string' && corpo.mensagem) mostrarMensagem(corpo.mensagem, !resposta.ok);
      else if (!resposta.ok) mostrarMensagem('Falha: HTTP ' + resposta.status, true);
    } catch (_) {
      if (!encerrado) mostrarMensagem('Sem conexão com o serviço.', true);
    } finally {
      ocupado--;
      aplicarEstado();
    }
  }

  // The flow charts: ten minutes on a time axis whose right edge is the newest sample; x in seconds, y in
  // hundredths of the chart's scale. A gap longer than a few seconds (the page was away) is left blank.
  const JANELA_MS = 600000;
  const LACUNA_MS = 2500;
  const numero = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 1 });
  const fluxo = el('fluxo');
  const graficos = Array.from(document.querySelectorAll('.grafico')).map((fig) => ({
    fig,
    campo: fig.dataset.campo,
    valor: fig.querySelector('.grafico-valor'),
    escala: fig.querySelector('.grafico-escala'),
    linha: fig.querySelector('.grafico-linha'),
    fundo: fig.querySelector('.grafico-fundo'),
  }));
  const estadosFluxo = Array.from(document.querySelectorAll('.estado')).map((div) => ({
    div,
    campo: div.dataset.campo,
    faixa: div.querySelector('.estado-faixa'),
    valor: div.querySelector('.estado-valor'),
  }));
  let amostras = [];

  // 1, 2 or 5 times a power of ten, at least 1: a scale the eye reads at once.
  function escalaPara(maximo) {
    if (!(maximo > 1)) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(maximo)));
    for (const m of [1, 2, 5]) if (maximo <= m * p) return m * p;
    return 10 * p;
  }

  function trechos(campo, inicio) {
    const lista = [];
    let atual = null;
    let anterior = -Infinity;
    for (const a of amostras) {
      const v = a[campo];
      if (a.t < inicio || typeof v !== 'number') { atual = null; continue; }
      if (!atual || a.t - anterior > LACUNA_MS) { atual = []; lista.push(atual); }
      atual.push([(a.t - inicio) / 1000, v]);
      anterior = a.t;
    }
    return lista;
  }

  function desenharGrafico(g, inicio) {
    const partes = trechos(g.campo, inicio);
    let maximo = 0;
    for (const p of partes) for (const [, v] of p) maximo = Math.max(maximo, v);
    const escala = escalaPara(maximo);
    const y = (v) => (100 - Math.min(Math.max(v, 0) / escala, 1) * 100).toFixed(1);
    let linha = '';
    let fundo = '';
    for (const p of partes) {
      const pontos = p.map(([x, v]) => x.toFixed(1) + ' ' + y(v));
      linha += 'M' + pontos.join('L') + (p.length === 1 ? 'h0.5' : '');
      fundo += 'M' + p[0][0].toFixed(1) + ' 100L' + pontos.join('L') + 'L' + p[p.length - 1][0].toFixed(1) + ' 100Z';
    }
    g.linha.setAttribute('d', linha);
    g.fundo.setAttribute('d', fundo);
    g.escala.textContent = numero.format(escala);
    g.fig.dataset.maximo = String(maximo);
    const ultima = amostras[amostras.length - 1];
    g.valor.textContent = ultima && typeof ultima[g.campo] === 'number' ? numero.format(ultima[g.campo]) : '–';
  }

  function desenharEstado(e, inicio) {
    // One bar per run of equal state; a run ends one second after its last sample or where the next begins.
    const frag = document.createDocumentFragment();
    const barra = (de, ate, ligado) => {
      const r = document.createElementNS('http://www.w3.org/2000/svg', 'rect');
      r.setAttribute('x', ((de - inicio) / 1000).toFixed(1));
      r.setAttribute('y', '0');
      r.setAttribute('width', ((ate - de) / 1000).toFixed(1));
      r.setAttribute('height', '10');
      r.setAttribute('class', ligado ? 'ligado' : 'desligado');
      frag.appendChild(r);
    };
    let run = null;
    for (const a of amostras) {
      if (a.t < inicio) continue;
      const ligado = !!a[e.campo];
      const seguido = run && a.t - run.ultimo <= LACUNA_MS;
      if (seguido && run.ligado === ligado) { run.ultimo = a.t; continue; }
      if (run) barra(run.de, seguido ? a.t : run.ultimo + 1000, run.ligado);
      run = { de: a.t, ultimo: a.t, ligado };
    }
    if (run) barra(run.de, run.ultimo + 1000, run.ligado);
    e.faixa.replaceChildren(frag);
    const ultima = amostras[amostras.length - 1];
    const ligado = ultima ? !!ultima[e.campo] : null;
    e.valor.textContent = ligado === null ? '–' : ligado ? 'conectado' : 'desconectado';
    e.valor.className = ligado === null ? 'estado-valor' : ligado ? 'estado-valor ligado' : 'estado-valor desligado';
  }

  function desenharFluxo() {
    const ultima = amostras[amostras.length - 1];
    const inicio = (ultima ? ultima.t : 0) - JANELA_MS;
    for (const g of graficos) desenharGrafico(g, inicio);
    for (const e of estadosFluxo) desenharEstado(e, inicio);
    fluxo.dataset.amostras = String(amostras.length);
  }

  function amostraValida(a) {
    return a !== null && typeof a === 'object' && typeof a.t === 'number';
  }

  function novaAmostra(a) {
    if (!amostraValida(a)) return;
    const ultima = amostras[amostras.length - 1];
    if (ultima && a.t <= ultima.t) return;
    amostras.push(a);
    const inicio = a.t - JANELA_MS;
    let velhas = 0;
    while (velhas < amostras.length && amostras[velhas].t < inicio) velhas++;
    if (velhas) amostras.splice(0, velhas);
    desenharFluxo();
  }

  // The tabs: the log and the machines.
  const abas = [
    { aba: el('abaLog'), painel: el('painelLog') },
    { aba: el('abaMaquinas'), painel: el('painelMaquinas') },
  ];

  function mostrarAba(i) {
    abas.forEach((a, k) => {
      const ativa = k === i;
      a.aba.classList.toggle('ativa', ativa);
      a.aba.setAttribute('aria-selected', ativa ? 'true' : 'false');
      a.aba.tabIndex = ativa ? 0 : -1;
      a.painel.hidden = !ativa;
    });
    if (i === 0) log.scrollTop = log.scrollHeight;
    else { reordenar = true; agendarTabela(); }
  }

  // The machines view. Rows arrive whole: every row from /maquinas, then the changed ones with each "maquinas"
  // event, in sequence; a gap in the sequence fetches every row again. Only the rows in sight are drawn, so a
  // plant of a hundred thousand machines scrolls like one of ten. Ages are counted here from the server's "agora".
  const painelMaquinas = el('painelMaquinas');
  const tabela = el('tabelaMaquinas');
  const corpo = el('corpoMaquinas');
  const resumo = el('resumoMaquinas');
  const contagem = el('contagemSilenciosas');
  const filtroMaquinas = el('filtroMaquinas');
  const cabecalhos = Array.from(tabela.querySelectorAll('th[data-coluna]'));
  const COLUNAS = cabecalhos.length;
  const ALTURA_LINHA = 23;  // a cell's 22 px and its border
  const SITUACAO = ['ativa', 'sem mensagens desde o início', 'silenciosa'];
  const dia = new Intl.DateTimeFormat('pt-BR', { day: '2-digit', month: '2-digit' });
  const hora = new Intl.DateTimeFormat('pt-BR', { hour: '2-digit', minute: '2-digit' });
  const inteiro = new Intl.NumberFormat('pt-BR');
  const maquinas = new Map();
  let lista = [];
  let info = { agora: 0, silencio: 600, maquinas: 0, silenciosas: 0, limite: 0, recusadas: 0 };
  let recebidoEm = performance.now();
  let seqMaquinas = -1;
  let carregando = null;  // events held while every row is on its way
  let ordem = { coluna: 'situacao', desc: true };
  let filtro = '';
  let reordenar = true;
  let quadro = 0;
  // The page's own timing, for whoever wants to know how it keeps up.
  const medidas = {
    eventos: 0, linhasRecebidas: 0, desenhos: 0, eventosMs: 0, desenhosMs: 0,
    maiorEventoMs: 0, maiorDesenhoMs: 0, maiorOrdenacaoMs: 0,
  };
  window.medidasMaquinas = medidas;

  // The largest in campo, and the sum in soma when given.
  function medir(campo, t0, soma) {
    const ms = performance.now() - t0;
    medidas[campo] = Math.max(medidas[campo], ms);
    if (soma) medidas[soma] += ms;
  }

  function agoraMaquinas() {
    return info.agora + (performance.now() - recebidoEm) / 1000;
  }

  function duracao(s) {
    s = Math.max(0, s);
    // A narrow no-break space: "59 min" fits its column.
    if (s < 60) return Math.floor(s) + '\u202fs';
    if (s < 3600) return Math.floor(s / 60) + '\u202fmin';
    if (s < 86400) return Math.floor(s / 3600) + '\u202fh';
    return Math.floor(s / 86400) + '\u202fd';
  }

  function textoSilencio(s) {
    return s < 60 ? s + ' s' : numero.format(s / 60) + ' min';
  }

  // "até 14:05" today, "até 15/03" later (the cell's title has both).
  function textoPersistencia(p) {
    if (p === null || p === undefined) return '';
    if (p === 0) return 'ligada';
    const fim = new Date(p);
    return 'até ' + (fim.toDateString() === new Date().toDateString() ? hora : dia).format(fim);
  }

  // What a row needs for sorting and filtering, worked out once when it arrives.
  function preparar(l) {
    if (!Array.isArray(l.ultimas)) l.ultimas = [];
    let ultima = null;
    for (const t of l.ultimas) if (typeof t === 'number' && (ultima === null || t > ultima)) ultima = t;
    l.ultima = ultima;
    l.situacao = l.silenciosa ? 2 : ultima === null ? 1 : 0;
    l.busca = [String(l.id), SITUACAO[l.situacao], l.estadoH1 || '', l.ignorada ? 'ignorada' : '',
      typeof l.persistencia === 'number' ? 'persistência ' + textoPersistencia(l.persistencia) : ''].join(' ').toLowerCase();
  }

  // Sort keys: times sort by age (the oldest is the largest; never heard is older than any).
  function idade(t) {
    return typeof t === 'number' ? -t : Infinity;
  }

  function chave(l, coluna) {
    switch (coluna) {
      case 'situacao': return l.situacao;
      case 'id': return String(l.id);
      case 'ultima': return idade(l.ultima);
      case 'minuto': return l.minuto;
      case 'persistencia': return l.persistencia === null ? -1 : l.persistencia === 0 ? Infinity : l.persistencia;
      case 'ignorada': return l.ignorada ? 1 : 0;
      case 'estado': return l.estadoH1 || '';
      default: return idade(l.ultimas[Number(coluna)]);
    }
  }

  function ordenar() {
    const t0 = performance.now();
    const coluna = ordem.coluna;
    const sinal = ordem.desc ? -1 : 1;
    const pares = [];
    for (const l of maquinas.values()) {
      if (filtro && !l.busca.includes(filtro)) continue;
      // Ties: the quietest first by default, then by name.
      pares.push([chave(l, coluna), coluna === 'situacao' ? idade(l.ultima) : 0, String(l.id), l]);
    }
    pares.sort((a, b) => {
      if (a[0] !== b[0]) return a[0] < b[0] ? -sinal : sinal;
      if (a[1] !== b[1]) return a[1] < b[1] ? 1 : -1;
      return a[2] < b[2] ? -1 : a[2] > b[2] ? 1 : 0;
    });
    lista = pares.map((p) => p[3]);
    medir('maiorOrdenacaoMs', t0);
  }

  function celula(tr, classe, texto) {
    const td = document.createElement('td');
    if (classe) td.className = classe;
    td.textContent = texto;
    tr.appendChild(td);
    return td;
  }

  function celulaTempo(tr, t, agora) {
    if (typeof t !== 'number') return celula(tr, 'nada', '—');
    return celula(tr, '', duracao(agora - t));
  }

  function linhaMaquina(l, agora) {
    const tr = document.createElement('tr');
    tr.dataset.id = String(l.id);
    if (l.situacao === 2) tr.className = 'silenciosa';
    else if (l.situacao === 1) tr.className = 'nunca';
    const s = celula(tr, 'situacao', '');
    s.title = l.situacao === 2 ? 'Silenciosa: sem mensagens há ' + duracao(agora - l.ultima) : SITUACAO[l.situacao];
    celula(tr, 'id', String(l.id));
    celulaTempo(tr, l.ultima, agora);
    for (let k = 0; k < 8; k++) celulaTempo(tr, l.ultimas[k], agora);
    celula(tr, '', inteiro.format(l.minuto || 0));
    const p = l.persistencia;
    const persistencia = celula(tr, typeof p === 'number' ? 'ligada' : 'nada', typeof p === 'number' ? textoPersistencia(p) : '—');
    if (typeof p === 'number' && p > 0) persistencia.title = 'Ligada até ' + new Date(p).toLocaleString('pt-BR');
    celula(tr, l.ignorada ? '' : 'nada', l.ignorada ? 'sim' : '—');
    if (l.estadoH1) {
      const e = celula(tr, String(l.estadoH1).replace(/[^A-Z_]/g, ''), l.estadoH1 + ' ' + duracao(agora - l.desdeH1));
      e.title = l.estadoH1 + ' desde ' + new Date((l.desdeH1 - info.agora) * 1000 + Date.now()).toLocaleString('pt-BR');
    } else {
      celula(tr, 'nada', '—');
    }
    return tr;
  }

  function espaco(altura) {
    const tr = document.createElement('tr');
    tr.className = 'espaco';
    const td = document.createElement('td');
    td.colSpan = COLUNAS;
    td.style.height = altura + 'px';
    tr.appendChild(td);
    return tr;
  }

  function desenharTabela() {
    const t0 = performance.now();
    if (reordenar) {
      ordenar();
      reordenar = false;
    }
    const total = lista.length;
    const topo = tabela.scrollTop;
    const altura = tabela.clientHeight || 240;
    const primeira = Math.min(total, Math.max(0, Math.floor(topo / ALTURA_LINHA) - 4));
    const ultima = Math.min(total, Math.ceil((topo + altura) / ALTURA_LINHA) + 4);
    const agora = agoraMaquinas();
    const frag = document.createDocumentFragment();
    frag.appendChild(espaco(primeira * ALTURA_LINHA));
    for (let i = primeira; i < ultima; i++) frag.appendChild(linhaMaquina(lista[i], agora));
    frag.appendChild(espaco((total - ultima) * ALTURA_LINHA));
    corpo.replaceChildren(frag);
    if (!total) {
      const tr = document.createElement('tr');
      celula(tr, 'maquinas-vazio', maquinas.size ? 'Nenhuma máquina corresponde ao filtro.' : 'Nenhuma máquina ouvida ainda.').colSpan = COLUNAS;
      corpo.appendChild(tr);
    }
    tabela.dataset.mostradas = String(total);
    medidas.desenhos++;
    medir('maiorDesenhoMs', t0, 'desenhosMs');
  }

  function agendarTabela() {
    if (quadro) return;
    quadro = requestAnimationFrame(() => {
      quadro = 0;
      if (!painelMaquinas.hidden) desenharTabela();
    });
  }

  function atualizarResumo() {
    const partes = [];
    const n = maquinas.size;
    partes.push(document.createTextNode(inteiro.format(n) + (n === 1 ? ' máquina' : ' máquinas')));
    const q = info.silenciosas || 0;
    const silencio = document.createElement('span');
    if (q) silencio.className = 'alerta';
    silencio.textContent = inteiro.format(q) + (q === 1 ? ' silenciosa' : ' silenciosas');
    partes.push(document.createTextNode(' · '), silencio,
      document.createTextNode(' (mais de ' + textoSilencio(info.silencio) + ' sem mensagens)'));
    if (filtro) partes.push(document.createTextNode(' · ' + inteiro.format(lista.length) + ' no filtro'));
    if (info.recusadas) {
      const limite = document.createElement('span');
      limite.className = 'alerta';
      limite.textContent = ' · limite de ' + inteiro.format(info.limite) + ' máquinas: ' + inteiro.format(info.recusadas) + ' mensagens de outras não contadas';
      partes.push(limite);
    }
    resumo.replaceChildren(...partes);
    contagem.hidden = q === 0;
    contagem.textContent = String(q);
    contagem.title = q + (q === 1 ? ' máquina silenciosa' : ' máquinas silenciosas');
    tabela.dataset.total = String(n);
    tabela.dataset.silenciosas = String(q);
  }

  function aplicarMaquinas(d) {
    if (typeof d.seq === 'number') seqMaquinas = d.seq;
    for (const l of d.linhas) {
      if (!l || typeof l.id !== 'string') continue;
      preparar(l);
      maquinas.set(l.id, l);
    }
    medidas.linhasRecebidas += d.linhas.length;
    for (const campo of ['agora', 'silencio', 'maquinas', 'silenciosas', 'limite', 'recusadas'])
      if (typeof d[campo] === 'number') info[campo] = d[campo];
    recebidoEm = performance.now();
    reordenar = true;
    atualizarResumo();
    agendarTabela();
  }

  function receberMaquinas(d) {
    if (!d || !Array.isArray(d.linhas) || typeof d.seq !== 'number') return;
    if (carregando) { carregando.push(d); return; }
    if (d.seq <= seqMaquinas) return;
    if (d.seq !== seqMaquinas + 1) { carregarMaquinas(); return; }
    aplicarMaquinas(d);
  }

  async function carregarMaquinas() {
    if (carregando) return;
    carregando = [];
    let d = null;
    try {
      const resposta = await fetch('/maquinas', { credentials: 'same-origin', cache: 'no-store' });
      if (resposta.ok) d = await resposta.json();
    } catch (_) {
      d = null;
    }
    const esperando = carregando;
    carregando = null;
    if (!d || !Array.isArray(d.linhas)) return;  // the stream's next (re)connection asks again
    maquinas.clear();
    aplicarMaquinas(d);
    for (const e of esperando) receberMaquinas(e);
  }

  abas.forEach((a, i) => {
    a.aba.addEventListener('click', () => mostrarAba(i));
    a.aba.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      const j = (i + (e.key === 'ArrowRight' ? 1 : abas.length - 1)) % abas.length;
      mostrarAba(j);
      abas[j].aba.focus();
    });
  });
  for (const th of cabecalhos) {
    th.querySelector('button').addEventListener('click', () => {
      const coluna = th.dataset.coluna;
      // A new column starts where it reads best: names A to Z, the rest from the largest (oldest, busiest) down.
      ordem = ordem.coluna === coluna ? { coluna, desc: !ordem.desc } : { coluna, desc: coluna !== 'id' };
      for (const outro of cabecalhos) {
        if (outro === th) outro.setAttribute('aria-sort', ordem.desc ? 'descending' : 'ascending');
        else outro.removeAttribute('aria-sort');
      }
      reordenar = true;
      agendarTabela();
    });
  }
  cabecalhos[0].setAttribute('aria-sort', 'descending');
  filtroMaquinas.addEventListener('input', () => {
    filtro = filtroMaquinas.value.trim().toLowerCase();
    reordenar = true;
    tabela.scrollTop = 0;
    agendarTabela();
    atualizarResumoDepois();
  });
  function atualizarResumoDepois() {
    requestAnimationFrame(atualizarResumo);
  }
  tabela.addEventListener('scroll', agendarTabela, { passive: true });
  // Ages move on by themselves.
  setInterval(() => { if (!painelMaquinas.hidden) agendarTabela(); }, 1000);

  for (const [acao, botao] of Object.entries(botoes)) botao.addEventListener('click', () => executar(acao));
  el('btnAviso').addEventListener('click', abrirAviso);
  el('avisoOK').addEventListener('click', () => dialogo.close('ok'));

  aplicarEstado();
  conectar();
})();
)PAGE";

// The logo is 232 by 100, matching the width and height the HTML's img declares, so the header
// keeps its layout before the image loads.
const std::string_view logo_svg = R"PAGE(<svg xmlns="http://www.w3.org/2000/svg" width="232" height="100" viewBox="0 0 232 100" role="img" aria-label="Tarvo">
  <rect x="0.5" y="0.5" width="231" height="99" rx="10" fill="#ffffff" stroke="#d5dde6"/>
  <g transform="translate(20 20)">
    <rect width="60" height="60" rx="13" fill="#1f5f8b"/>
    <circle cx="16" cy="17" r="5" fill="#7fd1ae"/>
    <rect x="11" y="33" width="9" height="16" rx="2" fill="#ffffff"/>
    <rect x="25.5" y="25" width="9" height="24" rx="2" fill="#ffffff"/>
    <rect x="40" y="13" width="9" height="36" rx="2" fill="#ffffff"/>
  </g>
  <text x="94" y="55" font-family="Tahoma, Verdana, 'DejaVu Sans', sans-serif" font-size="30" font-weight="700" fill="#1f3b57" letter-spacing="3">TARVO</text>
  <text x="95" y="75" font-family="Tahoma, Verdana, 'DejaVu Sans', sans-serif" font-size="12" fill="#5b6b7c" letter-spacing="1.5">dados brutos</text>
</svg>
)PAGE";

}  // namespace dadosbrutos::page_assets

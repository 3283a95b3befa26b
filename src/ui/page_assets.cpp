#include "ui/page_assets.h"

namespace dadosbrutos::page_assets {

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
        <button type="button" role="tab" class="aba ativa" id="abaLog" aria-selected="true" aria-controls="reLog">Log de execução</button>
      </div>
      <div class="aba-painel" role="tabpanel" aria-labelledby="abaLog">
        <div class="log" id="reLog" tabindex="0"></div>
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
  font: inherit; color: var(--texto); background: var(--janela);
  border: 1px solid var(--borda); border-bottom: 0; border-radius: 4px 4px 0 0;
  padding: 5px 14px; margin-bottom: -1px; cursor: default;
}
.aba-painel {
  flex: 1; display: flex; min-height: 0;
  border: 1px solid var(--borda); border-top: 0; border-radius: 0 0 4px 4px;
}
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
  .graficos { grid-template-columns: repeat(2, minmax(0, 1fr)); }
  .estados { grid-template-columns: minmax(0, 1fr); }
}
)PAGE";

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

  for (const [acao, botao] of Object.entries(botoes)) botao.addEventListener('click', () => executar(acao));
  el('btnAviso').addEventListener('click', abrirAviso);
  el('avisoOK').addEventListener('click', () => dialogo.close('ok'));

  aplicarEstado();
  conectar();
})();
)PAGE";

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

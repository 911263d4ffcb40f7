'use strict';
// Assistant dialog: adds its dialog to the page. It keeps its own names
// inside this function and adds nothing global. A question goes to the
// engine's `ask_ledora` beside the action chain; its answer streams in on a
// message channel of the bridge and the final answer redraws the transcript.
// Sections: state, mark-up, the transcript, asking, then the wiring.
(function () {
  // ---- State ----

  let conversation = null;  // conversation_id of the last answered question
  let retry = null;         // {content, id}: the question in progress or last failed
  let busy = false;         // a question is being answered
  let round = null;         // round of the answer text shown

  // ---- Mark-up ----

  const dialog = document.createElement('dialog');
  dialog.id = 'assistantDialog';
  dialog.setAttribute('aria-label', 'Ask Ledora');
  dialog.innerHTML =
    '<h2>Ask Ledora</h2>' +
    '<p class="muted">Online answers from your authorized business data. This workspace is read-only.</p>' +
    '<div id="assistantMessages" aria-live="polite"></div>' +
    '<form id="assistantForm">' +
    '<label>Your question<textarea id="assistantQuestion" required maxlength="8000" rows="3"></textarea></label>' +
    '<p id="assistantStatus" role="status"></p>' +
    '<div class="actions">' +
    '<button type="submit" id="assistantSend" class="primary">Send</button>' +
    '<button type="button" id="assistantNew">New conversation</button>' +
    '<button type="button" id="assistantClose">Close</button>' +
    '</div>' +
    '</form>';
  document.body.append(dialog);

  // ---- The transcript ----

  // Appends an entry and answers its paragraph. The text is set as text,
  // never as mark-up.
  function entry(role, text) {
    const article = document.createElement('article');
    article.className = 'panel';
    const heading = document.createElement('strong');
    heading.textContent = role === 'user' ? 'You' : 'Ledora';
    const paragraph = document.createElement('p');
    paragraph.textContent = text;
    article.append(heading, paragraph);
    $('assistantMessages').append(article);
    return paragraph;
  }

  // The conversation as the answer gives it: the operator's and the
  // assistant's messages that say something, an error in place of an empty
  // content.
  function redraw(messages) {
    $('assistantMessages').replaceChildren();
    for (const item of listOf(messages)) {
      const { role, content, error } = recordOf(item);
      if (role !== 'user' && role !== 'assistant') continue;
      const text = present(content) ? String(content) : present(error) ? String(error) : '';
      if (text) entry(role, text);
    }
  }

  // Runs a change of the transcript; a transcript scrolled to its end stays
  // there, so the newest text is in view.
  function keepingEnd(change) {
    const list = $('assistantMessages');
    const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 2;
    change();
    if (atEnd) list.scrollTop = list.scrollHeight;
  }

  function status(text) {
    $('assistantStatus').textContent = text;
  }

  // ---- Asking ----

  // White space as the engine counts it (the Unicode property), not only
  // what String.prototype.trim removes.
  function trimmed(text) {
    return text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
  }

  function setBusy(on) {
    busy = on;
    for (const id of ['assistantSend', 'assistantNew', 'assistantQuestion']) $(id).disabled = on;
  }

  function newChannel() {
    const Channel = ledoraBridgeAtLoad && typeof ledoraBridgeAtLoad.Channel === 'function' ? ledoraBridgeAtLoad.Channel : null;
    return Channel ? new Channel() : {};
  }

  async function ask() {
    if (busy) return;
    const question = trimmed($('assistantQuestion').value);
    if (!question) return;
    // The same text after a failure is the same question: its request id
    // lets the server recover the answer instead of answering twice.
    if (!retry || retry.content !== question) retry = { content: question, id: crypto.randomUUID() };
    setBusy(true);
    status('Connecting…');
    $('assistantMessages').replaceChildren();
    entry('user', question);
    const live = entry('assistant', '');
    round = null;
    const channel = newChannel();
    channel.onmessage = event => {
      if (recordOf(event).event !== 'delta') return;
      const delta = recordOf(event.data);
      keepingEnd(() => {
        if (delta.round !== round) {
          round = delta.round;
          live.textContent = '';
        }
        if (delta.text !== undefined && delta.text !== null) live.textContent += String(delta.text);
      });
      status('Receiving answer…');
    };
    try {
      const answer = recordOf(await invoke('ask_ledora', {
        content: question,
        requestId: retry.id,
        conversationId: conversation,
        onEvent: channel,
      }));
      conversation = answer.conversation_id === undefined ? null : answer.conversation_id;
      redraw(answer.messages);
      $('assistantMessages').scrollTop = $('assistantMessages').scrollHeight;
      $('assistantQuestion').value = '';
      retry = null;
      status('Answer complete.');
      $('assistantSend').textContent = 'Send';
    } catch (error) {
      status(textOf(error));
      $('assistantSend').textContent = 'Retry same question';
    } finally {
      setBusy(false);
      // Disabling the focused button dropped the focus: an open dialog gets
      // it back in its question field.
      if (dialog.open && (document.activeElement === document.body || document.activeElement === dialog)) {
        $('assistantQuestion').focus();
      }
    }
  }

  function newConversation() {
    if (busy) return;
    conversation = null;
    retry = null;
    $('assistantQuestion').value = '';
    $('assistantMessages').replaceChildren();
    status('');
    $('assistantSend').textContent = 'Send';
  }

  // ---- Wiring at load ----

  $('askLedora').addEventListener('click', () => {
    openDialog('assistantDialog');
    $('assistantQuestion').focus();
  });
  $('assistantClose').addEventListener('click', () => dialog.close());
  $('assistantNew').addEventListener('click', newConversation);
  $('assistantForm').addEventListener('submit', event => {
    event.preventDefault();
    ask();
  });
})();

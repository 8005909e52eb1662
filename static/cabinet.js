// Cabinet helpers on top of a page that works without them: one purchase per click of
// "Buy plan" (the server refuses a repeated form too), and copying a configuration.
(function () {
  'use strict';

  // The page may give the texts in its language on the script element (data-buying, ...).
  var texts = document.currentScript ? document.currentScript.dataset : {};
  function text(key, english) {
    return texts[key] || english;
  }

  var form = document.querySelector('form.buy-form');
  if (form) {
    var button = form.querySelector('button[type="submit"]');
    var status = form.querySelector('.buy-status');
    var label = button ? button.textContent : '';
    form.addEventListener('submit', function (event) {
      if (form.getAttribute('data-busy') === 'yes') {
        event.preventDefault();
        return;
      }
      form.setAttribute('data-busy', 'yes');
      form.setAttribute('aria-busy', 'true');
      // Disabled after this turn, so that the disabled button does not stop this submission.
      setTimeout(function () {
        if (button) {
          button.disabled = true;
          button.textContent = text('buying', 'Buying\u2026');
        }
        if (status) {
          status.textContent = text('underWay',
            'Your purchase is under way; this takes a few seconds.');
        }
      }, 0);
    });
    // A page restored from the history cache gets its button back.
    window.addEventListener('pageshow', function (event) {
      if (!event.persisted) {
        return;
      }
      form.removeAttribute('data-busy');
      form.removeAttribute('aria-busy');
      if (button) {
        button.disabled = false;
        button.textContent = label;
      }
      if (status) {
        status.textContent = '';
      }
    });
  }

  document.querySelectorAll('button[data-copy]').forEach(function (copy) {
    copy.hidden = false;
  });

  function tell(button, text) {
    var status = button.parentNode.querySelector('.copy-status');
    if (status) {
      status.textContent = text;
    }
  }

  // Selects the block's text, so the visitor can copy it by hand if the browser will not.
  function select(block) {
    var folded = block.closest('details');
    if (folded) {
      folded.open = true;
    }
    var range = document.createRange();
    range.selectNodeContents(block);
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }

  // Without the clipboard API (plain HTTP away from localhost): select and ask the browser
  // to copy; when it refuses, the text stays selected and the visitor is told so.
  function copyBySelection(button, block) {
    select(block);
    var copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (err) {
      copied = false;
    }
    tell(button, copied ? text('copied', 'Copied to the clipboard.')
      : text('copyFailed', 'Could not copy automatically: the text is selected, copy it with Ctrl+C (or press and hold, then Copy).'));
  }

  document.addEventListener('click', function (event) {
    var button = event.target.closest('button[data-copy]');
    if (!button) {
      return;
    }
    var block = document.getElementById(button.getAttribute('data-copy'));
    if (!block) {
      return;
    }
    tell(button, '');
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(block.textContent).then(function () {
        tell(button, text('copied', 'Copied to the clipboard.'));
      }, function () {
        copyBySelection(button, block);
      });
      return;
    }
    copyBySelection(button, block);
  });
})();

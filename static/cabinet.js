// Copy and download buttons for configurations in the cabinet (the page works without them).
document.querySelectorAll('.config-actions').forEach(function (row) { row.hidden = false; });
document.addEventListener('click', function (event) {
  var button = event.target.closest('button[data-copy], button[data-download]');
  if (!button) { return; }
  var id = button.getAttribute('data-copy') || button.getAttribute('data-download');
  var block = document.getElementById(id);
  if (!block) { return; }
  var text = block.textContent;
  if (button.hasAttribute('data-copy')) {
    navigator.clipboard.writeText(text).then(function () {
      var label = button.textContent;
      button.textContent = 'Copied';
      setTimeout(function () { button.textContent = label; }, 1500);
    });
    return;
  }
  var link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  link.download = button.getAttribute('data-filename') || 'vpn.conf';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(function () { URL.revokeObjectURL(link.href); }, 1000);
});

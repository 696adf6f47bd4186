#include "relay/free_banner.hpp"

namespace rovel::relay {

// Self-contained: its own style block, ids prefixed so they cannot clash with the page's,
// and a script that only touches its own elements. The tunnel code is read from the page
// address, so one text serves every tunnel.
const std::string_view kFreeTunnelBanner = R"html(
<style>
#rovel-free-banner{position:fixed;left:0;right:0;bottom:0;z-index:2147483647;display:flex;align-items:center;gap:10px;padding:10px 16px;background:#1f2937;color:#f9fafb;font:14px/1.4 -apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif;box-shadow:0 -2px 8px rgba(0,0,0,.25)}
#rovel-free-banner .rovel-fb-text{flex:1}
#rovel-free-banner a{color:#93c5fd;text-decoration:underline}
#rovel-free-banner button{background:none;border:1px solid #6b7280;border-radius:4px;color:#f9fafb;cursor:pointer;font:inherit;padding:2px 10px}
#rovel-free-banner button:hover{background:#374151}
</style>
<div id="rovel-free-banner" role="status">
<span aria-hidden="true">&#9432;</span>
<span class="rovel-fb-text">This temporary tunnel expires in 24 hours. For a permanent subdomain please <a href="/" target="_blank" rel="noopener">register</a>.</span>
<button type="button" id="rovel-fb-report" title="Report abuse">&#9888; Report</button>
<button type="button" id="rovel-fb-close" title="Close" aria-label="Close">&times;</button>
</div>
<script>
(function(){
var bar=document.getElementById('rovel-free-banner');
document.getElementById('rovel-fb-close').onclick=function(){bar.style.display='none';};
document.getElementById('rovel-fb-report').onclick=function(){
if(!confirm('Report this page for abuse or inappropriate content?'))return;
var m=location.pathname.match(/^\/([A-Z0-9]+)/);
fetch('/rovel-api/report-tunnel',{method:'POST',headers:{'Content-Type':'application/json'},
body:JSON.stringify({tunnel_code:m?m[1]:'',reason:'inappropriate content',url:location.href})})
.then(function(r){return r.json();})
.then(function(d){alert(d&&d.success?'Thank you! Your report has been submitted.':(d&&d.error)||'Report failed');})
.catch(function(){alert('Report failed. Please try again.');});
};
})();
</script>
)html";

}  // namespace rovel::relay

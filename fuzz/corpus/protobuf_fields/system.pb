*

¤úóØÂ
Policy: be brief